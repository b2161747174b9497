#include "password_vault.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTimer>
#include <qt6keychain/keychain.h>

namespace {

constexpr auto kPrefix = "shelvix-protected:v1:";
constexpr int kKeyBytes = 32;
constexpr int kNonceBytes = 12;
constexpr int kTagBytes = 16;
// A keyring that asks the user to unlock it gets time for that; a stuck one does not hang us.
constexpr int kKeyringWaitMs = 15000;

enum class Keyring { NotAsked, Found, NotFound, Unavailable };

struct Keys {
  Keyring keyring = Keyring::NotAsked;
  QByteArray keyringKey;
  bool fileRead = false;
  QByteArray fileKey;
  bool sawUnopenable = false;  // a protected value that no key at hand opens
};

// Recursive: the wait for the keyring runs an event loop, in which a timer may save settings.
std::recursive_mutex keysMutex;
Keys keys;

// Runs a keychain job to its end (or the wait limit) on a local event loop. The job deletes
// itself when it finishes, also after we stopped waiting for it.
template <class Job>
std::optional<QKeychain::Error> runKeychainJob(Job* job, QByteArray* data) {
  if (!QCoreApplication::instance()) {
    delete job;
    return std::nullopt;
  }
  job->setAutoDelete(true);
  job->setKey(QString::fromLatin1(kKeyringEntry));
  QEventLoop loop;
  std::optional<QKeychain::Error> result;
  QObject::connect(job, &QKeychain::Job::finished, &loop, [&](QKeychain::Job* j) {
    result = j->error();
    if constexpr (std::is_same_v<Job, QKeychain::ReadPasswordJob>) {
      if (data && j->error() == QKeychain::NoError) *data = static_cast<Job*>(j)->binaryData();
    }
    loop.quit();
  });
  QTimer::singleShot(kKeyringWaitMs, &loop, &QEventLoop::quit);
  job->start();
  loop.exec(QEventLoop::ExcludeUserInputEvents);
  return result;
}

void askKeyring(Keys& k) {
  if (k.keyring != Keyring::NotAsked) return;
  QByteArray key;
  const auto error = runKeychainJob(new QKeychain::ReadPasswordJob(QString::fromLatin1(kKeyringService)), &key);
  if (error == QKeychain::NoError && key.size() == kKeyBytes) {
    k.keyring = Keyring::Found;
    k.keyringKey = key;
  } else if (error == QKeychain::EntryNotFound) {
    k.keyring = Keyring::NotFound;
  } else {
    // Locked, refused, no service, or an entry that is not our key: leave it alone.
    k.keyring = Keyring::Unavailable;
  }
}

QByteArray randomBytes(int n) {
  QByteArray out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), n) != 1) return {};
  return out;
}

bool storeKeyringKey(const QByteArray& key) {
  auto* job = new QKeychain::WritePasswordJob(QString::fromLatin1(kKeyringService));
  job->setBinaryData(key);
  return runKeychainJob(job, nullptr) == QKeychain::NoError;
}

// Our own regular file of exactly one key, opened without following a link.
QByteArray readKeyFile(const QByteArray& path) {
  const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  QByteArray key(kKeyBytes, '\0');
  struct stat st{};
  const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                  st.st_size == kKeyBytes && ::read(fd, key.data(), kKeyBytes) == kKeyBytes;
  ::close(fd);
  return ok ? key : QByteArray();
}

// Written whole under a temporary name, then linked into place: a second process racing us
// either wins (and we read its key) or loses, and nobody reads half a key.
QByteArray createKeyFile(const QByteArray& path) {
  const QByteArray key = randomBytes(kKeyBytes);
  if (key.isEmpty()) return {};
  QByteArray tmp = path + ".XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return {};
  const bool written = ::write(fd, key.constData(), kKeyBytes) == kKeyBytes && ::fsync(fd) == 0;
  ::close(fd);
  const bool linked = written && ::link(tmp.constData(), path.constData()) == 0;
  ::unlink(tmp.constData());
  return linked ? key : readKeyFile(path);
}

void readFileKey(Keys& k) {
  if (k.fileRead) return;
  k.fileRead = true;
  k.fileKey = readKeyFile(QFile::encodeName(passwordKeyFilePath()));
}

// The key new protected values are made with: the keyring's, a new one stored in the keyring,
// or, where the keyring does not answer, the key file's.
QByteArray protectionKey(Keys& k) {
  askKeyring(k);
  // A keyring that has no key while values made with some key are at hand may be one whose
  // unlock prompt was dismissed: a key written now, once the user unlocks it, would replace
  // the one those values need.
  if (k.keyring == Keyring::NotFound && !k.sawUnopenable) {
    const QByteArray key = randomBytes(kKeyBytes);
    if (!key.isEmpty() && storeKeyringKey(key)) {
      k.keyring = Keyring::Found;
      k.keyringKey = key;
    } else {
      k.keyring = Keyring::Unavailable;
    }
  }
  if (k.keyring == Keyring::Found) return k.keyringKey;
  readFileKey(k);
  if (k.fileKey.isEmpty()) {
    const QString path = passwordKeyFilePath();
    if (QDir().mkpath(QFileInfo(path).absolutePath())) k.fileKey = createKeyFile(QFile::encodeName(path));
  }
  return k.fileKey;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::optional<QByteArray> sealGcm(const QByteArray& key, const QByteArray& plain) {
  const QByteArray nonce = randomBytes(kNonceBytes);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (nonce.isEmpty() || !ctx) return std::nullopt;
  QByteArray out = nonce;
  out.resize(kNonceBytes + plain.size() + kTagBytes);
  auto* dst = reinterpret_cast<unsigned char*>(out.data()) + kNonceBytes;
  int len = 0;
  int tail = 0;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.constData()),
                         reinterpret_cast<const unsigned char*>(nonce.constData())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), dst, &len, reinterpret_cast<const unsigned char*>(plain.constData()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), dst + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, dst + plain.size()) != 1)
    return std::nullopt;
  return out;
}

std::optional<QByteArray> openGcm(const QByteArray& key, const QByteArray& sealed) {
  if (key.size() != kKeyBytes || sealed.size() < kNonceBytes + kTagBytes) return std::nullopt;
  const auto* src = reinterpret_cast<const unsigned char*>(sealed.constData());
  const int cipherLen = static_cast<int>(sealed.size()) - kNonceBytes - kTagBytes;
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return std::nullopt;
  QByteArray plain(cipherLen, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(plain.data());
  std::vector<unsigned char> tag(src + kNonceBytes + cipherLen, src + sealed.size());
  int len = 0;
  int tail = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.constData()),
                         src) != 1 ||
      EVP_DecryptUpdate(ctx.get(), dst, &len, src + kNonceBytes, cipherLen) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), dst + len, &tail) != 1)
    return std::nullopt;
  return plain;
}

}  // namespace

bool isProtectedPassword(const QString& stored) { return stored.startsWith(QLatin1String(kPrefix)); }

std::optional<QString> unprotectPassword(const QString& stored) {
  if (!isProtectedPassword(stored)) return stored;
  const QByteArray sealed = QByteArray::fromBase64(stored.mid(int(qstrlen(kPrefix))).toLatin1());
  std::lock_guard lock(keysMutex);
  askKeyring(keys);
  readFileKey(keys);
  for (const QByteArray& key : {keys.keyringKey, keys.fileKey}) {
    if (auto plain = openGcm(key, sealed)) return QString::fromUtf8(*plain);
  }
  keys.sawUnopenable = true;
  return std::nullopt;
}

std::optional<QString> protectPassword(const QString& password) {
  std::lock_guard lock(keysMutex);
  const QByteArray key = protectionKey(keys);
  if (key.isEmpty()) return std::nullopt;
  const auto sealed = sealGcm(key, password.toUtf8());
  if (!sealed) return std::nullopt;
  return QLatin1String(kPrefix) + QString::fromLatin1(sealed->toBase64());
}

void forgetPasswordKeys() {
  std::lock_guard lock(keysMutex);
  keys = Keys{};
}

void preparePasswordKeys() {
  std::lock_guard lock(keysMutex);
  askKeyring(keys);
  readFileKey(keys);
}

QString passwordKeyFilePath() {
  return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) + QStringLiteral("/password.key");
}
