// The Kobo actions: open a book on the device (with the one-time offer of the hand-off patch
// first), and copy a book there with its progress polled on this thread. The remote steps run
// on pool threads on copies; their outcomes come back here through watchers.
#include <QtConcurrent>

#include "kobo_bridge.h"
#include "shelvix_store.h"

namespace {

const QString kNoKoboIp = QStringLiteral("Kobo IP not set — enter it in Settings → Kobo");

// Takes the milliseconds of a copy's three phases and prints seconds with one decimal: a connMs of
// 1234 reads conn=1.2s.
QString phaseText(const SyncProgress& p) {
  const auto secs = [](double ms) { return QString::number(ms / 1000.0, 'f', 1); };
  return QStringLiteral("phases conn=%1s auth=%2s xfer=%3s").arg(secs(p.connMs), secs(p.authMs), secs(p.xferMs));
}

SyncProgress readProgress() { return SyncProgress::fromJson(koboSyncProgress().outcome); }

}  // namespace

// Starts fn on the global pool and hands back a watcher owned by the store. The caller must
// connect to finished before control returns to the event loop; the signal is delivered through
// that loop, so connecting after the work has started loses nothing. The handler releases the
// watcher with deleteLater.
template <class Fn>
QFutureWatcher<KoboReply>* ShelvixStore::runKobo(Fn fn) {
  auto* watcher = new QFutureWatcher<KoboReply>(this);
  watcher->setFuture(QtConcurrent::run(QThreadPool::globalInstance(), std::move(fn)));
  return watcher;
}

// The chosen address wins. With none chosen, a list of exactly one address supplies it; with two
// or more the result stays empty, since nothing says which device is meant.
QString ShelvixStore::activeKoboIp() const {
  const QString ip = settings_.KoboIp.trimmed();
  if (ip.isEmpty() && settings_.KoboIps.size() == 1) return settings_.KoboIps.first().trimmed();
  return ip;
}

void ShelvixStore::openOnKobo(qlonglong id, const QString& title, const QString& author) {
  const QString ip = activeKoboIp();
  if (ip.isEmpty()) {
    emit statusChanged(kNoKoboIp, true, false);
    return;
  }
  const PendingOpen open{id, title, author, ip};
  // An open asked for while the check is still running goes straight to the device. It leaves
  // pendingOpen_ alone, which still belongs to the open that started the check.
  if (settings_.KoboHandoffPromptDone || handoffCheck_) {
    proceedOpenKobo(open);
    return;
  }
  pendingOpen_ = open;
  handoffCheck_ = true;
  emit statusChanged(QStringLiteral("Checking Kobo stacking fix…"), true, false);
  const QString password = settings_.koboPasswordFor(ip);
  auto* watcher = runKobo([ip, password] { return koboHandoffStatus(ip, password); });
  connect(watcher, &QFutureWatcherBase::finished, this, &ShelvixStore::onHandoffChecked);
}

// Connected as a plain slot, so the watcher is found through sender(). Without one, the default
// reply stands in.
void ShelvixStore::onHandoffChecked() {
  auto* watcher = dynamic_cast<QFutureWatcher<KoboReply>*>(sender());
  const KoboReply reply = watcher ? watcher->result() : KoboReply();
  if (watcher) watcher->deleteLater();
  // Only a check that ran and exited with 0 can lead to the offer. After a failed check the flow
  // is closed and the book is opened without asking.
  const bool usable = reply.status != KoboStatus::Failed && reply.code == 0;
  if (usable && !reply.installed) {
    // handoffCheck_ and pendingOpen_ stay set here: the flow is suspended until answerHandoff
    // picks it up.
    emit handoffOffer(pendingOpen_.ip);
    return;
  }
  finishHandoffFlow();
  proceedOpenKobo(pendingOpen_);
}

// Ends the flow for good: the flag is saved with the settings, so later opens skip the check in
// openOnKobo.
void ShelvixStore::finishHandoffFlow() {
  handoffCheck_ = false;
  settings_.KoboHandoffPromptDone = true;
  saveSettings(settings_);
}

void ShelvixStore::answerHandoff(bool install) {
  if (!install) {
    finishHandoffFlow();
    proceedOpenKobo(pendingOpen_);
    return;
  }
  emit statusChanged(QStringLiteral("Installing Kobo stacking fix…"), true, false);
  const QString ip = pendingOpen_.ip;
  const QString password = settings_.koboPasswordFor(ip);
  auto* watcher = runKobo([ip, password] { return koboHandoffInstall(ip, password); });
  connect(watcher, &QFutureWatcherBase::finished, this, &ShelvixStore::onHandoffEnsured);
}

// The waiting book is opened whether or not the install worked; a failure only changes the status
// line.
void ShelvixStore::onHandoffEnsured() {
  auto* watcher = dynamic_cast<QFutureWatcher<KoboReply>*>(sender());
  const KoboReply reply = watcher ? watcher->result() : KoboReply();
  if (watcher) watcher->deleteLater();
  finishHandoffFlow();
  if (reply.status == KoboStatus::Installed || reply.status == KoboStatus::Already) {
    emit statusChanged(QStringLiteral("Stacking fix installed"), true, true);
  } else {
    // A Failed reply explains itself in message; with other statuses the command's output is the
    // only text to show.
    const QString detail = reply.status == KoboStatus::Failed ? reply.message : reply.output;
    emit statusChanged(QStringLiteral("Stacking fix install failed: ") + detail.left(120), true, false);
  }
  proceedOpenKobo(pendingOpen_);
}

void ShelvixStore::proceedOpenKobo(const PendingOpen& open) {
  emit statusChanged(QStringLiteral("Opening “%1” on Kobo…").arg(open.title), true, false);
  // The settings are copied into the task, because settings_ may change on this thread while the
  // pool thread reads.
  auto* watcher = runKobo([settings = settings_, open] {
    return koboOpen(settings, open.ip, open.title, open.author, open.id);
  });
  // The open travels with the handler, not through pendingOpen_: several opens can be under way,
  // and each must report its own book.
  connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, open] { onKoboOpened(watcher, open); });
}

void ShelvixStore::onKoboOpened(QFutureWatcher<KoboReply>* watcher, const PendingOpen& open) {
  const KoboReply reply = watcher->result();
  watcher->deleteLater();
  switch (reply.status) {
    case KoboStatus::Opened:
      emit statusChanged(QStringLiteral("Opened on Kobo: ") + open.title, true, true);
      break;
    // Both cases read the same in the status line; the outcome emitted below carries the
    // difference.
    case KoboStatus::Missing:
    case KoboStatus::Ambiguous:
      emit statusChanged(QStringLiteral("Not on Kobo: ") + open.title, true, false);
      break;
    default:
      emit statusChanged(QStringLiteral("Kobo failed: ") + reply.message.left(160), true, false);
      break;
  }
  emit koboOutcome(reply.outcome);
  emit koboOutcomeFor(open.id, open.title, open.author, reply.outcome);
}

void ShelvixStore::syncOnKobo(qlonglong id, const QString& title) {
  emit statusChanged(QStringLiteral("Syncing “%1” to Kobo…").arg(title), true, false);
  syncTitle_ = title;
  syncing_ = true;
  emit koboProgress(title, 0, 0);
  koboPollTimer_.start();
  auto* watcher = runKobo([settings = settings_, ip = activeKoboIp(), id] { return koboSync(settings, ip, id); });
  connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, id, title] { onKoboSynced(watcher, id, title); });
}

void ShelvixStore::onKoboPoll() {
  // A tick that comes when no copy is under way reports nothing.
  if (!syncing_) return;
  const SyncProgress p = readProgress();
  emit koboProgress(syncTitle_, p.done, p.total);
}

void ShelvixStore::onKoboSynced(QFutureWatcher<KoboReply>* watcher, qlonglong id, const QString& title) {
  const KoboReply reply = watcher->result();
  watcher->deleteLater();
  // Polling ends before the last progress is read, so those final numbers go to the log.
  syncing_ = false;
  koboPollTimer_.stop();
  const SyncProgress p = readProgress();
  const QString done = QString::number(p.done);
  const QString total = QString::number(p.total);
  if (reply.status == KoboStatus::Opened) {
    emit statusChanged(QStringLiteral("Opened on Kobo: ") + title, true, true);
    errorLog_.append(QStringLiteral("kobo"),
                     QStringLiteral("sync \"%1\" opened %2/%3 bytes %4").arg(title, done, total, phaseText(p)));
  } else {
    const QString message = reply.message.left(160);
    emit statusChanged(QStringLiteral("Kobo failed: ") + message, true, false);
    errorLog_.append(QStringLiteral("kobo"), QStringLiteral("sync \"%1\" failed at %2/%3 bytes %4: %5")
                                                 .arg(title, done, total, phaseText(p), message));
  }
  emit koboOutcome(reply.outcome);
  // syncOnKobo is never given an author, so the outcome goes out with an empty one.
  emit koboOutcomeFor(id, title, QString(), reply.outcome);
}
