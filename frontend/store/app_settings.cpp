#include "app_settings.h"

#include <algorithm>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLockFile>
#include <QSaveFile>
#include <QStandardPaths>

#include "json_number.h"
#include "password_vault.h"

namespace {

QString readText(const QJsonObject& o, const char* key, const QString& fallback = {}) {
  const QJsonValue v = o.value(QLatin1String(key));
  return v.isString() ? v.toString() : fallback;
}

// Only a whole number within the int range counts; anything else takes the default.
int readInt(const QJsonObject& o, const char* key, int fallback) { return wholeNumber<int>(o, key).value_or(fallback); }

bool readBool(const QJsonObject& o, const char* key, bool fallback) {
  const QJsonValue v = o.value(QLatin1String(key));
  return v.isBool() ? v.toBool() : fallback;
}

QJsonArray readArray(const QJsonObject& o, const char* key) { return o.value(QLatin1String(key)).toArray(); }

SmbServer readServer(const QJsonObject& o) {
  SmbServer s;
  s.Label = readText(o, "Label");
  s.Host = readText(o, "Host");
  s.Port = readInt(o, "Port", 445);
  s.User = readText(o, "User");
  s.Domain = readText(o, "Domain");
  for (const QJsonValue& share : readArray(o, "Shares")) {
    const QJsonObject so = share.toObject();
    s.Shares.append({readText(so, "Name"), readText(so, "CalibreMetadataPath")});
  }
  return s;
}

QJsonObject writeServer(const SmbServer& s) {
  QJsonArray shares;
  for (const SmbShare& share : s.Shares)
    shares.append(QJsonObject{{"Name", share.Name}, {"CalibreMetadataPath", share.CalibreMetadataPath}});
  return {{"Label", s.Label}, {"Host", s.Host}, {"Port", s.Port},
          {"User", s.User},   {"Domain", s.Domain}, {"Shares", shares}};
}

// Splits a stored password object into the passwords this user can read and the protected
// values no key of this user opens. Values that are not text are not passwords and stay as they are.
void readPasswords(const QJsonObject& stored, QJsonObject& readable, QJsonObject& unreadable) {
  for (auto it = stored.begin(); it != stored.end(); ++it) {
    if (!it->isString()) {
      readable.insert(it.key(), *it);
    } else if (auto plain = unprotectPassword(it->toString())) {
      readable.insert(it.key(), *plain);
    } else {
      unreadable.insert(it.key(), *it);
    }
  }
}

// Puts one entry of a password map into its stored form in `out`: the password protected, a
// value kept as it was read, or none at all. False when a password cannot be protected.
bool storeEntry(QJsonObject& out, const QString& key, const QJsonObject& readable, const QJsonObject& unreadable) {
  out.remove(key);
  const QJsonValue plain = readable.value(key);
  if (plain.isString()) {
    const auto sealed = protectPassword(plain.toString());
    if (!sealed) return false;
    out.insert(key, *sealed);
  } else if (!plain.isUndefined()) {
    out.insert(key, plain);
  } else if (unreadable.contains(key)) {
    out.insert(key, unreadable.value(key));
  }
  return true;
}

QJsonValue toJson(const QString& text) { return text; }
QJsonValue toJson(int n) { return n; }
QJsonValue toJson(bool b) { return b; }
QJsonValue toJson(const QStringList& list) { return QJsonArray::fromStringList(list); }
QJsonValue toJson(const QByteArray& bytes) { return QString::fromLatin1(bytes.toBase64()); }
QJsonValue toJson(const QList<SmbServer>& servers) {
  QJsonArray out;
  for (const SmbServer& server : servers) out.append(writeServer(server));
  return out;
}

// A key of settings.json and the field of the record it holds; the two password maps are
// PasswordMap's.
struct Field {
  SettingsKey key;
  const char* name;
  bool (*same)(const AppSettings&, const AppSettings&);
  void (*copy)(const AppSettings& from, AppSettings& to);
  QJsonValue (*value)(const AppSettings&);
};

template <auto Member>
Field field(SettingsKey key, const char* name) {
  return {key, name, [](const AppSettings& a, const AppSettings& b) { return a.*Member == b.*Member; },
          [](const AppSettings& from, AppSettings& to) { to.*Member = from.*Member; },
          [](const AppSettings& s) { return toJson(s.*Member); }};
}

const Field kFields[] = {
    field<&AppSettings::LibrarySource>(SettingsKey::LibrarySource, "LibrarySource"),
    field<&AppSettings::LocalLibraryDir>(SettingsKey::LocalLibraryDir, "LocalLibraryDir"),
    field<&AppSettings::SmbServers>(SettingsKey::SmbServers, "SmbServers"),
    field<&AppSettings::KoboIp>(SettingsKey::KoboIp, "KoboIp"),
    field<&AppSettings::KoboIps>(SettingsKey::KoboIps, "KoboIps"),
    field<&AppSettings::KoboHandoffPromptDone>(SettingsKey::KoboHandoffPromptDone, "KoboHandoffPromptDone"),
    field<&AppSettings::ThemePreference>(SettingsKey::ThemePreference, "ThemePreference"),
    field<&AppSettings::BrowseMode>(SettingsKey::BrowseMode, "BrowseMode"),
    field<&AppSettings::SortOrder>(SettingsKey::SortOrder, "SortOrder"),
    field<&AppSettings::ViewMode>(SettingsKey::ViewMode, "ViewMode"),
    field<&AppSettings::CheckForUpdates>(SettingsKey::CheckForUpdates, "CheckForUpdates"),
    field<&AppSettings::DiagLogging>(SettingsKey::DiagLogging, "DiagLogging"),
    field<&AppSettings::WindowGeometry>(SettingsKey::WindowGeometry, "WindowGeometry"),
};

// A password map: the passwords this process reads, the values it keeps as they were read, and
// the entries a save names one by one.
struct PasswordMap {
  SettingsKey key;
  const char* name;
  QJsonObject AppSettings::*readable;
  QJsonObject AppSettings::*unreadable;
  QSet<QString> SettingsKeys::*entries;

  QSet<QString> keysOf(const AppSettings& s) const {
    QSet<QString> keys;
    for (QJsonObject AppSettings::*map : {readable, unreadable}) {
      for (const QString& key : (s.*map).keys()) keys.insert(key);
    }
    return keys;
  }
  // `base` with the entries `keys` of `s` put in in stored form; nullopt when a password cannot
  // be protected.
  std::optional<QJsonObject> store(QJsonObject base, const QSet<QString>& keys, const AppSettings& s) const {
    for (const QString& key : keys) {
      if (!storeEntry(base, key, s.*readable, s.*unreadable)) return std::nullopt;
    }
    return base;
  }
  void copyEntry(const QString& key, const AppSettings& from, AppSettings& to) const {
    for (QJsonObject AppSettings::*map : {readable, unreadable}) {
      (to.*map).remove(key);
      if ((from.*map).contains(key)) (to.*map).insert(key, (from.*map).value(key));
    }
  }
};

const PasswordMap kPasswordMaps[] = {
    {SettingsKey::Passwords, "Passwords", &AppSettings::Passwords, &AppSettings::UnreadablePasswords,
     &SettingsKeys::smbPasswords},
    {SettingsKey::KoboPasswords, "KoboPasswords", &AppSettings::KoboPasswords, &AppSettings::UnreadableKoboPasswords,
     &SettingsKeys::koboPasswords},
};

// What lies at settings.json's place.
struct SettingsFile {
  enum class State { Missing, Read, NotSettings };
  State state = State::Missing;
  QJsonObject object;
  QString reason;        // why it is not settings
  bool movable = false;  // a file, which can be set aside (a folder stays where it is)
};

SettingsFile readSettingsFile(const QString& path) {
  const QFileInfo info(path);
  if (!info.exists() && !info.isSymLink()) return {};
  SettingsFile found{SettingsFile::State::NotSettings, {}, {}, !info.isDir()};
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    found.reason = file.errorString();
    return found;
  }
  const QByteArray bytes = file.readAll();
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
  if (file.error() != QFileDevice::NoError) {
    found.reason = file.errorString();
  } else if (bytes.trimmed().isEmpty()) {
    found.reason = QStringLiteral("the file is empty");
  } else if (error.error != QJsonParseError::NoError) {
    found.reason = QStringLiteral("%1 at byte %2").arg(error.errorString()).arg(error.offset);
  } else if (!doc.isObject()) {
    found.reason = QStringLiteral("it holds no JSON object");
  } else {
    found.state = SettingsFile::State::Read;
    found.object = doc.object();
  }
  return found;
}

// settings.json.broken, else a dated name, else a numbered one: never a name that is taken.
SetAsideSettings setAside(const QString& path, const SettingsFile& found) {
  SetAsideSettings out{path, found.reason, {}, {}};
  if (!found.movable) {
    out.moveError = QStringLiteral("it is not a file");
    return out;
  }
  const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
  for (int n = 0; n < 100; ++n) {
    const QString to = n == 0   ? path + QStringLiteral(".broken")
                       : n == 1 ? QStringLiteral("%1.broken-%2").arg(path, stamp)
                                : QStringLiteral("%1.broken-%2-%3").arg(path, stamp).arg(n);
    if (QFileInfo::exists(to) || QFileInfo(to).isSymLink()) continue;
    // QFile::rename never replaces a file: a name taken meanwhile fails, and the next is tried.
    QFile file(path);
    if (file.rename(to)) {
      out.movedTo = to;
      return out;
    }
    if (!QFileInfo::exists(to)) {
      out.moveError = file.errorString();
      return out;
    }
  }
  out.moveError = QStringLiteral("no free name beside it");
  return out;
}

AppSettings settingsFrom(const QJsonObject& o) {
  AppSettings s;
  s.LibrarySource = readText(o, "LibrarySource", s.LibrarySource);
  s.LocalLibraryDir = readText(o, "LocalLibraryDir");
  for (const QJsonValue& server : readArray(o, "SmbServers")) s.SmbServers.append(readServer(server.toObject()));
  readPasswords(o.value(QLatin1String("Passwords")).toObject(), s.Passwords, s.UnreadablePasswords);
  s.KoboIp = readText(o, "KoboIp");
  // What is not text, or is blank, is no address: it would only make an empty device row.
  for (const QJsonValue& ip : readArray(o, "KoboIps")) {
    if (ip.isString() && !ip.toString().trimmed().isEmpty()) s.KoboIps.append(ip.toString());
  }
  readPasswords(o.value(QLatin1String("KoboPasswords")).toObject(), s.KoboPasswords, s.UnreadableKoboPasswords);
  s.KoboHandoffPromptDone = readBool(o, "KoboHandoffPromptDone", false);
  s.ThemePreference = readInt(o, "ThemePreference", 0);
  s.BrowseMode = std::clamp(readInt(o, "BrowseMode", 0), 0, 3);
  s.SortOrder = std::clamp(readInt(o, "SortOrder", 3), 0, 4);
  s.ViewMode = readText(o, "ViewMode", s.ViewMode);
  if (s.ViewMode != QLatin1String("grid") && s.ViewMode != QLatin1String("list")) s.ViewMode = QStringLiteral("grid");
  s.CheckForUpdates = readBool(o, "CheckForUpdates", true);
  s.DiagLogging = readBool(o, "DiagLogging", false);
  s.WindowGeometry = QByteArray::fromBase64(readText(o, "WindowGeometry").toLatin1());
  return s;
}

}  // namespace

bool AppSettings::isLibraryConfigured() const {
  if (LibrarySource == QLatin1String("local")) return !LocalLibraryDir.trimmed().isEmpty();
  return !SmbServers.isEmpty() && !SmbServers.first().Host.trimmed().isEmpty();
}

const SmbServer* AppSettings::firstSmbServer() const { return SmbServers.isEmpty() ? nullptr : &SmbServers.first(); }

QString AppSettings::smbPasswordFor(const QString& host) const { return Passwords.value(host).toString(); }

void AppSettings::setSmbPassword(const QString& host, const QString& password) {
  UnreadablePasswords.remove(host);
  if (password.isEmpty()) {
    Passwords.remove(host);
  } else {
    Passwords.insert(host, password);
  }
}

QString AppSettings::koboPasswordFor(const QString& ip) const { return KoboPasswords.value(ip.trimmed()).toString(); }

void AppSettings::setKoboPassword(const QString& ip, const QString& password) {
  const QString key = ip.trimmed();
  if (key.isEmpty()) return;
  UnreadableKoboPasswords.remove(key);
  if (password.isEmpty()) {
    KoboPasswords.remove(key);
  } else {
    KoboPasswords.insert(key, password);
  }
}

QString AppSettings::buildLibraryRequest(bool fresh, bool diag) const {
  QJsonObject o;
  if (fresh) o.insert(QLatin1String("fresh"), QStringLiteral("1"));
  if (diag) o.insert(QLatin1String("diag"), QStringLiteral("1"));
  if (LibrarySource == QLatin1String("local")) {
    o.insert(QLatin1String("source"), QStringLiteral("local"));
    o.insert(QLatin1String("local_dir"), LocalLibraryDir);
  } else {
    const SmbServer* server = firstSmbServer();
    const SmbShare* share = server && !server->Shares.isEmpty() ? &server->Shares.first() : nullptr;
    o.insert(QLatin1String("source"), QStringLiteral("smb"));
    o.insert(QLatin1String("local_dir"), QString());
    o.insert(QLatin1String("host"), server ? server->Host : QString());
    o.insert(QLatin1String("share"), share ? share->Name : QString());
    o.insert(QLatin1String("remote_dir"), share ? share->CalibreMetadataPath : QString());
    o.insert(QLatin1String("user"), share ? server->User : QString());
    o.insert(QLatin1String("pass"), share ? smbPasswordFor(server->Host) : QString());
    o.insert(QLatin1String("domain"), share ? server->Domain : QString());
  }
  return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

void AppSettings::renameKoboIp(const QString& oldIp, const QString& newIp) {
  const QString from = oldIp.trimmed();
  const QString to = newIp.trimmed();
  if (from.isEmpty() || to.isEmpty() || from == to) return;
  const qsizetype at = KoboIps.indexOf(from);
  if (at < 0) return;
  KoboIps[at] = to;
  if (KoboPasswords.contains(from)) {
    const QString password = KoboPasswords.take(from).toString();
    if (!password.isEmpty()) {
      KoboPasswords.insert(to, password);
      UnreadableKoboPasswords.remove(to);
    }
  }
  // A value we could not read moves with its device, unless the new address has a password.
  if (UnreadableKoboPasswords.contains(from)) {
    const QJsonValue kept = UnreadableKoboPasswords.take(from);
    if (!KoboPasswords.contains(to) && !UnreadableKoboPasswords.contains(to)) UnreadableKoboPasswords.insert(to, kept);
  }
  if (KoboIp == from) KoboIp = to;
}

void setApplicationNames() {
  QCoreApplication::setOrganizationName(QString::fromLatin1(kOrganizationName));
  QCoreApplication::setApplicationName(QString::fromLatin1(kApplicationName));
}

QString settingsFilePath() {
  const QString appData = qEnvironmentVariable("APPDATA");
  if (!appData.isEmpty()) return appData + QStringLiteral("/com.marvek.shelvix/settings.json");
  return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/settings.json");
}

QString settingsLockFilePath() { return settingsFilePath() + QStringLiteral(".lock"); }

LoadedSettings readSettings() {
  const QString path = settingsFilePath();
  const SettingsFile found = readSettingsFile(path);
  LoadedSettings out;
  if (found.state == SettingsFile::State::Read) out.settings = settingsFrom(found.object);
  if (found.state == SettingsFile::State::NotSettings) out.setAside = setAside(path, found);
  return out;
}

AppSettings loadSettings() { return readSettings().settings; }

SettingsKeys SettingsKeys::all() {
  SettingsKeys keys;
  keys.whole.set();
  return keys;
}

SettingsKeys SettingsKeys::of(std::initializer_list<SettingsKey> list) {
  SettingsKeys keys;
  for (SettingsKey key : list) keys.whole.set(std::size_t(key));
  return keys;
}

SettingsKeys SettingsKeys::changedBetween(const AppSettings& before, const AppSettings& after) {
  SettingsKeys keys;
  for (const Field& f : kFields) {
    if (!f.same(before, after)) keys.whole.set(std::size_t(f.key));
  }
  for (const PasswordMap& map : kPasswordMaps) {
    for (const QString& key : map.keysOf(before) | map.keysOf(after)) {
      if ((before.*map.readable).value(key) != (after.*map.readable).value(key) ||
          (before.*map.unreadable).value(key) != (after.*map.unreadable).value(key))
        (keys.*map.entries).insert(key);
    }
  }
  return keys;
}

void SettingsKeys::copy(const AppSettings& from, AppSettings& to) const {
  for (const Field& f : kFields) {
    if (has(f.key)) f.copy(from, to);
  }
  for (const PasswordMap& map : kPasswordMaps) {
    const QSet<QString> entries = has(map.key) ? map.keysOf(from) | map.keysOf(to) : this->*map.entries;
    for (const QString& key : entries) map.copyEntry(key, from, to);
  }
}

QString SettingsKeys::names() const {
  QStringList out;
  for (const Field& f : kFields) {
    if (has(f.key)) out.append(QLatin1String(f.name));
  }
  for (const PasswordMap& map : kPasswordMaps) {
    if (has(map.key) || !(this->*map.entries).isEmpty()) out.append(QLatin1String(map.name));
  }
  return out.join(QStringLiteral(", "));
}

namespace {

QString notSaved(const QString& path, const QString& reason) {
  return QStringLiteral("Could not save the settings to %1: %2").arg(QDir::toNativeSeparators(path), reason);
}

// Another process's save holds the lock while it reads and writes the file, a moment; one that
// holds it longer is stuck, and this save gives up rather than keep the window waiting.
constexpr int kLockWaitMs = 2000;

// Takes the lock that makes a save's reading, change and writing of the file one step for
// every process of the program; why not, when it could not. In a folder where the lock cannot
// be made nothing can be written either: the save goes on without it to say what stops it.
QString takeLock(QLockFile& lock) {
  if (lock.tryLock(kLockWaitMs)) return {};
  switch (lock.error()) {
    case QLockFile::LockFailedError:
      return QStringLiteral("another Marvek Shelvix window is saving them and has not finished — try again in a moment");
    case QLockFile::PermissionError:
      return {};
    default:
      return QStringLiteral("its lock file %1 could not be made").arg(QDir::toNativeSeparators(lock.fileName()));
  }
}

// Replaces the file whole, or leaves it as it was; the system's reason when it could not.
QString replaceFile(const QString& path, const QByteArray& text) {
  QSaveFile file(path);
  // Unbuffered: a buffered QFileDevice reports a short write (a full disk) as success, and
  // commit() would then put a cut-off file in place of the whole one.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) return file.errorString();
  // A short write is retried until the system says why it cannot go on.
  for (qint64 done = 0; done < text.size();) {
    const qint64 n = file.write(text.constData() + done, text.size() - done);
    if (n <= 0) {
      const QString why = file.errorString();
      file.cancelWriting();
      return why;
    }
    done += n;
  }
  return file.commit() ? QString() : file.errorString();
}

}  // namespace

SettingsSave writeSettings(const AppSettings& s, const SettingsKeys& keys) {
  SettingsSave out;
  const QString path = settingsFilePath();
  QDir().mkpath(QFileInfo(path).absolutePath());
  QLockFile lock(settingsLockFilePath());
  if (const QString why = takeLock(lock); !why.isEmpty()) {
    out.error = notSaved(path, why);
    return out;
  }
  const SettingsFile found = readSettingsFile(path);
  if (found.state == SettingsFile::State::NotSettings && found.movable) {
    out.setAside = setAside(path, found);
    if (out.setAside->movedTo.isEmpty()) {
      out.error = notSaved(path, QStringLiteral("it holds no settings (%1) and could not be moved aside (%2)")
                                     .arg(found.reason, out.setAside->moveError));
      return out;
    }
  }
  QJsonObject o = found.state == SettingsFile::State::Read ? found.object : QJsonObject();
  for (const Field& f : kFields) {
    const QLatin1String name(f.name);
    if (keys.has(f.key) || !o.contains(name)) o.insert(name, f.value(s));
  }
  // Passwords are never written in clear: a map that cannot be protected is not written at all.
  const QString noKey = QStringLiteral("a password could not be encrypted (no key in the keyring or the key file)");
  for (const PasswordMap& map : kPasswordMaps) {
    const QLatin1String name(map.name);
    const bool whole = keys.has(map.key) || !o.contains(name);
    if (!whole && (keys.*map.entries).isEmpty()) continue;
    const auto stored =
        whole ? map.store({}, map.keysOf(s), s) : map.store(o.value(name).toObject(), keys.*map.entries, s);
    if (!stored) {
      out.error = notSaved(path, noKey);
      return out;
    }
    o.insert(name, *stored);
  }
  const QString why = replaceFile(path, QJsonDocument(o).toJson(QJsonDocument::Indented));
  if (!why.isEmpty()) out.error = notSaved(path, why);
  return out;
}

bool saveSettings(const AppSettings& s) { return writeSettings(s, SettingsKeys::all()).ok(); }
