// The Kobo calls of the core. Each blocks until the device has answered (a book copy can take
// minutes), so they run on workers; only koboSyncProgress, which the core answers at once from
// counters, is made on the user-interface thread. Every reply is decoded once, into a KoboReply
// (a copy's progress, into a SyncProgress).
#pragma once

#include <QJsonObject>
#include <QMetaType>
#include <QString>

#include "app_settings.h"
#include "core_bridge.h"

// The outcome a Kobo reply names. None: the reply names none (a hand-off check, a command).
enum class KoboStatus { None, Opened, Missing, Ambiguous, Failed, Installed, Already };

// One Kobo reply: an open's or a copy's outcome, the hand-off check or installation, a command's
// output, or the failure form {"status":"failed","message":...,"code":-1} of a call that did
// not give an object. Fields the reply does not carry keep their defaults.
struct KoboReply {
  KoboStatus status = KoboStatus::None;
  QString message;
  QString path;           // where the opened book lies on the device
  qint64 sizeBytes = -1;  // a missing book's size in the library; -1 when unknown
  int code = -1;          // a check's or a command's exit status
  bool installed = false;  // the hand-off check found the patch
  QString output;         // what the device's commands printed

  static KoboReply fromJson(const QJsonObject& reply);
};
Q_DECLARE_METATYPE(KoboReply)

// The running copy's progress; zeros when it cannot be read.
struct SyncProgress {
  qlonglong done = 0;
  qlonglong total = 0;
  double connMs = 0;
  double authMs = 0;
  double xferMs = 0;

  static SyncProgress fromJson(const QJsonObject& progress);
};

// Consumes the reply: the payload object, or the failure form with the decoder's error.
QJsonObject decodeKoboReply(char* reply);

KoboReply koboHandoffStatus(const QString& ip, const QString& password);
KoboReply koboHandoffInstall(const QString& ip, const QString& password);
// Open and copy carry the library's keys too, and the device's password from the settings.
KoboReply koboOpen(const AppSettings& settings, const QString& ip, const QString& title, const QString& author,
                   qint64 bookId);
KoboReply koboSync(const AppSettings& settings, const QString& ip, qint64 bookId);
SyncProgress koboSyncProgress();
// One shell command on the device, within timeoutSecs.
KoboReply koboExec(const QString& ip, const QString& password, const QString& command, int timeoutSecs);
