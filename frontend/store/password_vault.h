// The protected form of the stored passwords: AES-256-GCM (OpenSSL) under a random per-user key
// kept in the desktop's Secret Service (QtKeychain) or, where no secret store answers, in a
// file of mode 0600 in the user's config folder. There is no built-in key.
#pragma once

#include <optional>

#include <QString>

// True when the stored value is in the protected form (and not a password in clear).
bool isProtectedPassword(const QString& stored);

// The password a stored value holds: a clear value as it stands, a protected one decrypted with
// a key of this user; nullopt when no key of this user opens it.
std::optional<QString> unprotectPassword(const QString& stored);

// The protected form of a password; nullopt when no key could be found or made.
std::optional<QString> protectPassword(const QString& password);

// The secret store is asked once per process (before the windows exist, so the wait for it
// never runs inside a busy user interface); this forgets its answer so it is asked again.
void forgetPasswordKeys();
// Asks the secret store now (and reads the key file) if it was not asked yet in this process.
void preparePasswordKeys();

QString passwordKeyFilePath();

// Where the key lies in the Secret Service.
inline constexpr auto kKeyringService = "Marvek Shelvix";
inline constexpr auto kKeyringEntry = "settings-password-key";
