// The settings record kept in settings.json, and the file's reading and writing. Stored
// passwords go through the protected storage of password_vault.h; nothing else is kept elsewhere.
#pragma once

#include <bitset>
#include <initializer_list>
#include <optional>

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

struct SmbShare {
  QString Name;
  QString CalibreMetadataPath;  // the Calibre folder inside the share, the one holding metadata.db

  bool operator==(const SmbShare&) const = default;
};

struct SmbServer {
  QString Label;
  QString Host;  // also the key of the server's password
  int Port = 445;
  QString User;
  QString Domain;
  QList<SmbShare> Shares;

  bool operator==(const SmbServer&) const = default;
};

// A plain value, copied into every holder and written back whole. Passwords are clear text in
// memory (the requests to the core carry them) and never reach a log or a message.
struct AppSettings {
  QString LibrarySource = QStringLiteral("smb");  // exactly "local" selects the local folder
  QString LocalLibraryDir;
  QList<SmbServer> SmbServers;
  QJsonObject Passwords;  // SMB host, untrimmed, to password
  QString KoboIp;
  QStringList KoboIps;
  QJsonObject KoboPasswords;  // trimmed address to password
  bool KoboHandoffPromptDone = false;
  int ThemePreference = 0;
  int BrowseMode = 0;
  int SortOrder = 3;
  QString ViewMode = QStringLiteral("grid");
  bool CheckForUpdates = true;
  bool DiagLogging = false;
  QByteArray WindowGeometry;

  // Stored values that could not be turned back at reading (the keyring was locked, or the file
  // comes from another account): kept as they stand and written back unchanged, unless a new
  // password for the same key replaces them.
  QJsonObject UnreadablePasswords;
  QJsonObject UnreadableKoboPasswords;

  bool isLibraryConfigured() const;
  const SmbServer* firstSmbServer() const;

  QString smbPasswordFor(const QString& host) const;
  void setSmbPassword(const QString& host, const QString& password);
  QString koboPasswordFor(const QString& ip) const;
  void setKoboPassword(const QString& ip, const QString& password);
  void renameKoboIp(const QString& oldIp, const QString& newIp);

  // The LibraryConfig text that names the library in every library call: compact JSON, only
  // the first SMB server and its first share, "fresh" and "diag" only when asked for.
  QString buildLibraryRequest(bool fresh, bool diag) const;

  bool operator==(const AppSettings&) const = default;
};

inline constexpr auto kOrganizationName = "Marvek Software";
inline constexpr auto kApplicationName = "Marvek Shelvix";

// Names the program to Qt's standard paths; call before the first settings read.
void setApplicationNames();

// A settings.json that is there but does not read as settings (cut short, not JSON, no object,
// not readable). A file is moved aside whole, never over one set aside before, and nothing
// writes settings.json while it is still in place; what is not a file (a folder) stays.
struct SetAsideSettings {
  QString path;       // settings.json
  QString reason;     // why it is not settings, for the user and the log
  QString movedTo;    // where the file lies now; empty when it was not moved
  QString moveError;  // why it was not moved
};

struct LoadedSettings {
  AppSettings settings;
  std::optional<SetAsideSettings> setAside;  // only a missing file is a first start
};

QString settingsFilePath();
// Beside settings.json: held by a save from its reading of the file to its writing.
QString settingsLockFilePath();
// Reads settings.json; one that is not settings is set aside and the defaults are used.
LoadedSettings readSettings();
AppSettings loadSettings();
// The keys of settings.json, in the order of the record's fields.
enum class SettingsKey {
  LibrarySource,
  LocalLibraryDir,
  SmbServers,
  Passwords,
  KoboIp,
  KoboIps,
  KoboPasswords,
  KoboHandoffPromptDone,
  ThemePreference,
  BrowseMode,
  SortOrder,
  ViewMode,
  CheckForUpdates,
  DiagLogging,
  WindowGeometry,
};
inline constexpr int kSettingsKeyCount = 15;

// What one save is about: keys written whole, and single entries of the two password maps.
// Another process of the program shares the file: a save leaves every other key, and every
// other stored password, as that process wrote it.
struct SettingsKeys {
  std::bitset<kSettingsKeyCount> whole;
  QSet<QString> smbPasswords;   // hosts, as in Passwords
  QSet<QString> koboPasswords;  // addresses, as in KoboPasswords

  static SettingsKeys all();
  static SettingsKeys of(std::initializer_list<SettingsKey> keys);
  // What `after` changed of `before`: the keys that differ, and the password entries that do.
  static SettingsKeys changedBetween(const AppSettings& before, const AppSettings& after);
  bool has(SettingsKey key) const { return whole.test(std::size_t(key)); }
  bool isEmpty() const { return whole.none() && smbPasswords.isEmpty() && koboPasswords.isEmpty(); }
  // Puts what these keys name of `from` into `to`.
  void copy(const AppSettings& from, AppSettings& to) const;
  // The keys' names, for a log line: never a password, nor a host or address.
  QString names() const;
};

struct SettingsSave {
  QString error;  // why nothing was written, with the file named; empty when it was written
  std::optional<SetAsideSettings> setAside;  // a file that was not settings, moved aside first
  bool ok() const { return error.isEmpty(); }
};

// Re-reads settings.json and writes into it what `keys` name of `settings`, and every key the
// file lacks (all of them for a new file); the rest stays as it is there. The file is replaced
// whole through a temporary one, or not at all. A file that is not settings is set aside first;
// one that cannot be set aside is not written over. The lock beside the file is held from the
// reading to the writing, so that two processes saving at once keep each other's keys; a save
// that cannot have it within a moment writes nothing and says why.
SettingsSave writeSettings(const AppSettings& settings, const SettingsKeys& keys);
// Every key, from the record: true when written.
bool saveSettings(const AppSettings& settings);
