// The Kobo actions: open a book on the active device (after the one-time check of the KOReader
// hand-off patch, with its offer), and copy a book there with its progress read every 500 ms
// on this thread. The remote steps run on pool threads on copies; their outcomes come back here
// through watchers. It writes the settings it was given (the check is made once per settings
// file) and one "kobo" line per finished copy to the error log.
#pragma once

#include <QFutureWatcher>
#include <QObject>
#include <QString>
#include <QTimer>

#include "app_settings.h"
#include "error_log.h"
#include "kobo_bridge.h"
#include "settings_writer.h"

class KoboActions : public QObject {
  Q_OBJECT

 public:
  static constexpr int kPollMs = 500;

  KoboActions(AppSettings& settings, ErrorLog& log, QObject* parent = nullptr);
  ~KoboActions() override;

  void openOnKobo(qlonglong id, const QString& title, const QString& author);
  void syncOnKobo(qlonglong id, const QString& title);
  void answerHandoff(bool install);

  // Test seam: a copy's progress is being read.
  bool polling() const { return koboPollTimer.isActive(); }

 signals:
  void status(const QString& text, bool ok);
  void koboOutcome(const KoboReply& outcome);
  void koboOutcomeFor(qlonglong id, const QString& title, const QString& author, const KoboReply& outcome);
  void koboProgress(const QString& title, qlonglong done, qlonglong total);
  void handoffOffer(const QString& ip);

 private slots:
  void onHandoffChecked();
  void onHandoffEnsured();
  void onKoboPoll();

 private:
  struct PendingOpen {
    qlonglong id = -1;
    QString title;
    QString author;
    QString ip;
  };

  KoboReply senderReply();
  QString activeKoboIp() const;
  void proceedOpenKobo(const PendingOpen& open);
  void finishHandoffFlow();
  void onKoboOpened(QFutureWatcher<KoboReply>* watcher, const PendingOpen& open);
  void onKoboSynced(QFutureWatcher<KoboReply>* watcher, qlonglong id, const QString& title);
  template <class Fn>
  QFutureWatcher<KoboReply>* run(Fn fn);

  AppSettings& settings;
  ErrorLog& log;
  SettingsWriter settingsWriter;
  PendingOpen pendingOpen;
  bool handoffCheck = false;  // a check, offer or installation is under way
  QTimer koboPollTimer;
  bool syncing = false;
  QString syncTitle;
  SyncProgress previousCopy;         // the core's counters as the copy started
  bool progressIsThisCopys = false;  // they have moved since
};
