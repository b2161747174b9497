// The Kobo actions: open a book on the device (with the one-time offer of the hand-off patch
// first), and copy a book there with its progress polled on this thread. The remote steps run
// on pool threads on copies; their outcomes come back here through watchers.
#include <QtConcurrent>

#include "core_bridge.h"
#include "shelvix_store.h"

namespace {

const QString kNoKoboIp = QStringLiteral("Kobo IP not set — enter it in Settings → Kobo");

QString phaseText(const QJsonObject& p) {
  const auto secs = [&](const char* key) { return QString::number(p.value(QLatin1String(key)).toDouble(0) / 1000.0, 'f', 1); };
  return QStringLiteral("phases conn=%1s auth=%2s xfer=%3s").arg(secs("t_conn_ms"), secs("t_auth_ms"), secs("t_xfer_ms"));
}

qlonglong progressValue(const QJsonObject& p, const char* key) {
  return qlonglong(p.value(QLatin1String(key)).toDouble(0));
}

bool isStatus(const QJsonObject& reply, const char* status) {
  return reply.value(QLatin1String("status")).toString() == QLatin1String(status);
}

}  // namespace

template <class Fn>
QFutureWatcher<QJsonObject>* ShelvixStore::runKobo(Fn fn) {
  auto* watcher = new QFutureWatcher<QJsonObject>(this);
  watcher->setFuture(QtConcurrent::run(QThreadPool::globalInstance(), std::move(fn)));
  return watcher;
}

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

void ShelvixStore::onHandoffChecked() {
  auto* watcher = dynamic_cast<QFutureWatcher<QJsonObject>*>(sender());
  const QJsonObject reply = watcher ? watcher->result() : QJsonObject();
  if (watcher) watcher->deleteLater();
  // Only the device's answer (found or not) ends the offer for good; a Kobo asleep, out of
  // reach or refusing the login is asked again at the next open.
  const bool answered = !isStatus(reply, "failed") && reply.value(QLatin1String("code")).toInt(-1) == 0;
  if (!answered) {
    handoffCheck_ = false;
  } else if (!reply.value(QLatin1String("installed")).toBool(false)) {
    emit handoffOffer(pendingOpen_.ip);
    return;
  } else {
    finishHandoffFlow();
  }
  proceedOpenKobo(pendingOpen_);
}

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

void ShelvixStore::onHandoffEnsured() {
  auto* watcher = dynamic_cast<QFutureWatcher<QJsonObject>*>(sender());
  const QJsonObject reply = watcher ? watcher->result() : QJsonObject();
  if (watcher) watcher->deleteLater();
  finishHandoffFlow();
  // The install reply names its outcome "status": "installed" or "already".
  if (isStatus(reply, "installed") || isStatus(reply, "already")) {
    emit statusChanged(QStringLiteral("Stacking fix installed"), true, true);
  } else {
    const QString detail = reply.value(QLatin1String(isStatus(reply, "failed") ? "message" : "output")).toString();
    emit statusChanged(QStringLiteral("Stacking fix install failed: ") + detail.left(120), true, false);
  }
  proceedOpenKobo(pendingOpen_);
}

void ShelvixStore::proceedOpenKobo(const PendingOpen& open) {
  emit statusChanged(QStringLiteral("Opening “%1” on Kobo…").arg(open.title), true, false);
  auto* watcher = runKobo([settings = settings_, open] {
    return koboOpen(settings, open.ip, open.title, open.author, open.id);
  });
  connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, open] { onKoboOpened(watcher, open); });
}

void ShelvixStore::onKoboOpened(QFutureWatcher<QJsonObject>* watcher, const PendingOpen& open) {
  const QJsonObject reply = watcher->result();
  watcher->deleteLater();
  if (isStatus(reply, "opened")) {
    emit statusChanged(QStringLiteral("Opened on Kobo: ") + open.title, true, true);
  } else if (isStatus(reply, "missing") || isStatus(reply, "ambiguous")) {
    emit statusChanged(QStringLiteral("Not on Kobo: ") + open.title, true, false);
  } else {
    emit statusChanged(QStringLiteral("Kobo failed: ") + reply.value(QLatin1String("message")).toString().left(160),
                       true, false);
  }
  emit koboOutcome(reply);
  emit koboOutcomeFor(open.id, open.title, open.author, reply);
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
  if (!syncing_) return;
  const QJsonObject p = koboSyncProgress();
  emit koboProgress(syncTitle_, progressValue(p, "done"), progressValue(p, "total"));
}

void ShelvixStore::onKoboSynced(QFutureWatcher<QJsonObject>* watcher, qlonglong id, const QString& title) {
  const QJsonObject reply = watcher->result();
  watcher->deleteLater();
  syncing_ = false;
  koboPollTimer_.stop();
  const QJsonObject p = koboSyncProgress();
  const QString done = QString::number(progressValue(p, "done"));
  const QString total = QString::number(progressValue(p, "total"));
  if (isStatus(reply, "opened")) {
    emit statusChanged(QStringLiteral("Opened on Kobo: ") + title, true, true);
    errorLog_.append(QStringLiteral("kobo"),
                     QStringLiteral("sync \"%1\" opened %2/%3 bytes %4").arg(title, done, total, phaseText(p)));
  } else {
    const QString message = reply.value(QLatin1String("message")).toString().left(160);
    emit statusChanged(QStringLiteral("Kobo failed: ") + message, true, false);
    errorLog_.append(QStringLiteral("kobo"), QStringLiteral("sync \"%1\" failed at %2/%3 bytes %4: %5")
                                                 .arg(title, done, total, phaseText(p), message));
  }
  emit koboOutcome(reply);
  emit koboOutcomeFor(id, title, QString(), reply);
}
