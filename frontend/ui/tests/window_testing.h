// Test support for the program's windows: widgets by object name.
#pragma once

#include <QObject>
#include <QString>

template <class T>
T* child(QObject* parent, const char* name) {
  T* w = parent->findChild<T*>(QString::fromLatin1(name));
  if (!w) qFatal("no widget %s", name);
  return w;
}
