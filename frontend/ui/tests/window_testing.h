// Test support for the program's windows: widgets by object name, and settings naming the
// library on the lab's Samba share.
#pragma once

#include <QString>

#include "app_settings.h"
#include "lab_env.h"

template <class T>
T* child(QObject* parent, const char* name) {
  T* w = parent->findChild<T*>(QString::fromLatin1(name));
  if (!w) qFatal("no widget %s", name);
  return w;
}

// The share's library ("Calibre Library" in the lab's share), logged in with `password`.
inline AppSettings labSmbSettings(const QString& password) {
  const auto lab = shelvix::testing::smb_lab().value_or(shelvix::testing::SmbLab{});
  AppSettings s;
  s.LibrarySource = "smb";
  SmbServer server;
  server.Host = QString::fromStdString(lab.host);
  server.User = QString::fromStdString(lab.user);
  server.Shares.append({QString::fromStdString(lab.share), "Calibre Library"});
  s.SmbServers.append(server);
  s.setSmbPassword(server.Host, password);
  return s;
}
