// Test support for the store and what is built over it, shared by the store's, the windows'
// and the program's tests and the benchmarks: settings naming a local library or the lab's
// share, a store over them, the end of its loads, the lines of its error log, a read-only
// folder, and a gate that holds its loads on their workers. Nothing here needs Qt Test.
#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QSemaphore>
#include <QStringList>
#include <QTimer>

#include "app_settings.h"
#include "lab_env.h"
#include "shelvix_store.h"

// Settings naming the Calibre library in `folder`, as typed (no trimming).
inline AppSettings localLibrary(const QString& folder) {
  AppSettings s;
  s.LibrarySource = QStringLiteral("local");
  s.LocalLibraryDir = folder;
  return s;
}
inline AppSettings localLibrary(const std::filesystem::path& folder) {
  return localLibrary(QString::fromStdString(folder.string()));
}

// The library on the lab's share ("Calibre Library" in it), logged in with `password`.
inline AppSettings labSmbSettings(const shelvix::testing::SmbLab& lab, const QString& password) {
  AppSettings s;
  s.LibrarySource = QStringLiteral("smb");
  SmbServer server;
  server.Host = QString::fromStdString(lab.host);
  server.User = QString::fromStdString(lab.user);
  server.Shares.append({QString::fromStdString(lab.share), QStringLiteral("Calibre Library")});
  s.SmbServers.append(server);
  s.setSmbPassword(server.Host, password);
  return s;
}

// A store over `settings` in place of those of the settings file.
inline std::unique_ptr<ShelvixStore> storeOver(const AppSettings& settings) {
  auto store = std::make_unique<ShelvixStore>();
  store->setSettings(settings);
  return store;
}

// Runs this thread's events until no load is in flight: the running one has ended, and so has
// the navigation that waited for it. False when that took longer than `ms`.
inline bool waitIdle(ShelvixStore& store, int ms = 10000) {
  QTimer limit;  // wakes the wait when nothing else comes
  limit.setSingleShot(true);
  limit.start(ms);
  while (store.isLoading() && limit.isActive()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  return !store.isLoading();
}

inline QStringList errorLogLines(ShelvixStore& store) {
  QFile f(store.errorLog().filePath());
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Makes `folder` read-only, also for root (whom file modes do not stop), while it lives: a
// read-only bind mount in a mount namespace of the calling thread's own, which threads started
// from it later share. Only the lab runs the tests as root; elsewhere `made` is false.
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(const std::filesystem::path& folder) : folder_(folder) {
    static const bool own =
        ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    made = own && ::mount(folder_.c_str(), folder_.c_str(), nullptr, MS_BIND, nullptr) == 0;
    if (made && ::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      ::umount2(folder_.c_str(), MNT_DETACH);
      made = false;
    }
  }
  ~ReadOnlyFolder() {
    if (made) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

  bool made = false;

 private:
  std::filesystem::path folder_;
};

// Holds every load of every store on its worker, before the core call, until released, and
// records the kinds it saw. The state is shared with the hook, so a worker still inside it
// outlives the gate safely.
class LoadGate {
 public:
  LoadGate() {
    LibraryLoads::setHook([state = state](LoadKind kind) {
      {
        std::lock_guard lock(state->mutex);
        state->kinds.append(kind);
      }
      state->entered.release();
      if (state->hold) state->open.acquire();
    });
  }
  ~LoadGate() {
    LibraryLoads::setHook({});
    state->hold = false;
    state->open.release(100);
  }
  LoadGate(const LoadGate&) = delete;
  LoadGate& operator=(const LoadGate&) = delete;

  void holdLoads() { state->hold = true; }
  // Lets `n` held loads go on.
  void release(int n = 1) { state->open.release(n); }
  // Waits for the next load to reach the gate, running this thread's events meanwhile: that
  // load may start from one of them.
  bool waitEntered(int ms = 10000) {
    QDeadlineTimer deadline(ms);
    while (!state->entered.tryAcquire(1, 5)) {
      if (deadline.hasExpired()) return false;
      QCoreApplication::processEvents();
    }
    return true;
  }
  QList<LoadKind> seen() {
    std::lock_guard lock(state->mutex);
    return state->kinds;
  }

 private:
  struct State {
    std::atomic<bool> hold{false};
    QSemaphore open, entered;
    std::mutex mutex;
    QList<LoadKind> kinds;
  };
  std::shared_ptr<State> state = std::make_shared<State>();
};
