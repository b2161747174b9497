// The program's version and its built-in web addresses (none of them a user setting).
#pragma once

#include "shelvix_version.h"

inline constexpr auto kAppVersion = SHELVIX_APP_VERSION;
inline constexpr auto kWebsiteUrl = "https://marveksoftware.com/";
inline constexpr auto kDonateUrl = "https://www.paypal.com/donate/?business=donate%40marveksoftware.com";

// The update site; the test seam of update_checker.h can move its origin.
inline constexpr auto kUpdateSite = "https://updates.marveksoftware.com";
inline constexpr auto kVersionUrl = "https://updates.marveksoftware.com/shelvix/version.txt";
inline constexpr auto kDownloadUrl = "https://updates.marveksoftware.com/shelvix/";
inline constexpr auto kChangelogUrl = "https://updates.marveksoftware.com/shelvix/changelog.txt";
