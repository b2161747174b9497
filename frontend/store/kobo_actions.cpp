/*
 * Opens books on a Kobo and copies them to it, with the device calls run on the global thread pool
 * and their replies handled back on this object's thread. The first open may detour through a
 * check for the stacking fix and an offer to install it; the book waits in pendingOpen meanwhile,
 * and each way out of the detour ends in proceedOpenKobo. A sync skips that detour and polls the
 * core's progress counters on a timer until its reply arrives. Both report through status,
 * koboOutcome and koboOutcomeFor.
 */
#include "kobo_actions.h"

#include <QtConcurrent>

namespace {

const QString kNoKoboIp = QStringLiteral("Kobo IP not set — enter it in Settings → Kobo");

// Milliseconds shown as seconds with one decimal: 12345 gives "12.3".
QString phaseText(const SyncProgress& p) {
  const auto secs = [](double ms) { return QString::number(ms / 1000.0, 'f', 1); };
  return QStringLiteral("phases conn=%1s auth=%2s xfer=%3s").arg(secs(p.connMs), secs(p.authMs), secs(p.xferMs));
}

}  // namespace

KoboActions::KoboActions(AppSettings& settings, ErrorLog& log, QObject* parent)
    : QObject(parent), settings(settings), log(log), settingsWriter(log) {
  koboPollTimer.setInterval(kPollMs);
  connect(&koboPollTimer, &QTimer::timeout, this, &KoboActions::onKoboPoll);
}

KoboActions::~KoboActions() = default;

// The watcher delivers finished through the event loop, so callers connect to it before they
// return there. It is a child of this object, and whoever handles the reply schedules its
// deletion.
template <class Fn>
QFutureWatcher<KoboReply>* KoboActions::run(Fn fn) {
  auto* watcher = new QFutureWatcher<KoboReply>(this);
  watcher->setFuture(QtConcurrent::run(QThreadPool::globalInstance(), std::move(fn)));
  return watcher;
}

// A blank address falls back to the list only when that holds exactly one entry; with two or more
// the result stays empty rather than picking one.
QString KoboActions::activeKoboIp() const {
  const QString ip = settings.KoboIp.trimmed();
  if (ip.isEmpty() && settings.KoboIps.size() == 1) return settings.KoboIps.first().trimmed();
  return ip;
}

void KoboActions::openOnKobo(qlonglong id, const QString& title, const QString& author) {
  const QString ip = activeKoboIp();
  if (ip.isEmpty()) {
    emit status(kNoKoboIp, false);
    return;
  }
  const PendingOpen open{id, title, author, ip};
  // An open made while a check or an offer is pending goes straight to the device and leaves
  // pendingOpen alone: with book A waiting on the check, book B opens at once and A still follows.
  if (settings.KoboHandoffPromptDone || handoffCheck) {
    proceedOpenKobo(open);
    return;
  }
  pendingOpen = open;
  handoffCheck = true;
  emit status(QStringLiteral("Checking Kobo stacking fix…"), false);
  // Looked up here so that the worker holds its own copies and never reads settings from another
  // thread.
  const QString password = settings.koboPasswordFor(ip);
  auto* watcher = run([ip, password] { return koboHandoffStatus(ip, password); });
  connect(watcher, &QFutureWatcherBase::finished, this, &KoboActions::onHandoffChecked);
}

// The reply of the watcher that signalled, which then goes; an empty reply without one.
KoboReply KoboActions::senderReply() {
  auto* watcher = dynamic_cast<QFutureWatcher<KoboReply>*>(sender());
  if (!watcher) return {};
  watcher->deleteLater();
  return watcher->result();
}

void KoboActions::onHandoffChecked() {
  const KoboReply reply = senderReply();
  // Only the device's answer (found or not) ends the offer for good; a Kobo asleep, out of
  // reach or refusing the login is asked again at the next open.
  const bool answered = reply.status != KoboStatus::Failed && reply.code == 0;
  if (!answered) {
    handoffCheck = false;
  } else if (!reply.installed) {
    // handoffCheck stays set and the book stays in pendingOpen until answerHandoff is called with
    // the user's choice.
    emit handoffOffer(pendingOpen.ip);
    return;
  } else {
    finishHandoffFlow();
  }
  proceedOpenKobo(pendingOpen);
}

// Ends the offer for good: once KoboHandoffPromptDone is set, openOnKobo no longer checks. Only
// that key is named to the writer.
void KoboActions::finishHandoffFlow() {
  handoffCheck = false;
  settings.KoboHandoffPromptDone = true;
  settingsWriter.saveQuietly(settings, SettingsKeys::of({SettingsKey::KoboHandoffPromptDone}));
}

// Declining also counts as an answer, so the offer is not made again and the waiting book opens at
// once. Accepting holds the book back until onHandoffEnsured.
void KoboActions::answerHandoff(bool install) {
  if (!install) {
    finishHandoffFlow();
    proceedOpenKobo(pendingOpen);
    return;
  }
  emit status(QStringLiteral("Installing Kobo stacking fix…"), false);
  const QString ip = pendingOpen.ip;
  const QString password = settings.koboPasswordFor(ip);
  auto* watcher = run([ip, password] { return koboHandoffInstall(ip, password); });
  connect(watcher, &QFutureWatcherBase::finished, this, &KoboActions::onHandoffEnsured);
}

void KoboActions::onHandoffEnsured() {
  const KoboReply reply = senderReply();
  if (reply.status == KoboStatus::Installed || reply.status == KoboStatus::Already) {
    finishHandoffFlow();
    emit status(QStringLiteral("Stacking fix installed"), true);
  } else {
    // A failed install does not say whether it reached the device (a Kobo that fell asleep
    // gives the same reply): the fix the user agreed to is offered again at the next open.
    handoffCheck = false;
    const QString detail = reply.status == KoboStatus::Failed ? reply.message : reply.output;
    emit status(QStringLiteral("Stacking fix install failed: ") + detail.left(120), false);
  }
  // The book is opened whether or not the install succeeded.
  proceedOpenKobo(pendingOpen);
}

void KoboActions::proceedOpenKobo(const PendingOpen& open) {
  emit status(QStringLiteral("Opening “%1” on Kobo…").arg(open.title), false);
  // The capture copies the whole settings object, because the member is a reference that this
  // thread may change while the worker runs.
  auto* watcher = run([settings = settings, open] {
    return koboOpen(settings, open.ip, open.title, open.author, open.id);
  });
  // The watcher and the book travel with the callback, so several opens can run at once without
  // mixing up their replies.
  connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, open] { onKoboOpened(watcher, open); });
}

void KoboActions::onKoboOpened(QFutureWatcher<KoboReply>* watcher, const PendingOpen& open) {
  const KoboReply reply = watcher->result();
  watcher->deleteLater();
  switch (reply.status) {
    case KoboStatus::Opened:
      emit status(QStringLiteral("Opened on Kobo: ") + open.title, true);
      break;
    case KoboStatus::Missing:
    case KoboStatus::Ambiguous:
      emit status(QStringLiteral("Not on Kobo: ") + open.title, false);
      break;
    default:
      emit status(QStringLiteral("Kobo failed: ") + reply.message.left(160), false);
      break;
  }
  emit koboOutcome(reply);
  emit koboOutcomeFor(open.id, open.title, open.author, reply);
}

void KoboActions::syncOnKobo(qlonglong id, const QString& title) {
  emit status(QStringLiteral("Syncing “%1” to Kobo…").arg(title), false);
  syncTitle = title;
  syncing = true;
  // Read before the worker is started, as the mark that onKoboPoll compares against.
  previousCopy = koboSyncProgress();
  progressIsThisCopys = false;
  emit koboProgress(title, 0, 0);
  koboPollTimer.start();
  auto* watcher = run([settings = settings, ip = activeKoboIp(), id] { return koboSync(settings, ip, id); });
  connect(watcher, &QFutureWatcherBase::finished, this,
          [this, watcher, id, title] { onKoboSynced(watcher, id, title); });
}

void KoboActions::onKoboPoll() {
  if (!syncing) return;
  const SyncProgress p = koboSyncProgress();
  // Until this copy's worker has started, the core's counters still hold where the previous
  // copy ended: the copy shows as started, not as that.
  progressIsThisCopys = progressIsThisCopys || p.done != previousCopy.done || p.total != previousCopy.total;
  emit koboProgress(syncTitle, progressIsThisCopys ? p.done : 0, progressIsThisCopys ? p.total : 0);
}

void KoboActions::onKoboSynced(QFutureWatcher<KoboReply>* watcher, qlonglong id, const QString& title) {
  const KoboReply reply = watcher->result();
  watcher->deleteLater();
  syncing = false;
  koboPollTimer.stop();
  const SyncProgress p = koboSyncProgress();
  const QString done = QString::number(p.done);
  const QString total = QString::number(p.total);
  // Only Opened counts as success here; any other status is reported and logged as a failure, with
  // the byte counts reached.
  if (reply.status == KoboStatus::Opened) {
    emit status(QStringLiteral("Opened on Kobo: ") + title, true);
    log.append(QStringLiteral("kobo"),
                     QStringLiteral("sync \"%1\" opened %2/%3 bytes %4").arg(title, done, total, phaseText(p)));
  } else {
    const QString message = reply.message.left(160);
    emit status(QStringLiteral("Kobo failed: ") + message, false);
    log.append(QStringLiteral("kobo"), QStringLiteral("sync \"%1\" failed at %2/%3 bytes %4: %5")
                                                 .arg(title, done, total, phaseText(p), message));
  }
  emit koboOutcome(reply);
  // The author goes out empty, since syncOnKobo is not given one.
  emit koboOutcomeFor(id, title, QString(), reply);
}
