// Opening one book on the Kobo in KOReader: wake check, the predicted path, the device book
// list (kept in kobo_index.txt, listed again once when the book is not found in it), matching
// and the launch. Every remote step is one SSH call of its own; every failure is an outcome.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>
#include <string>

#include "kobo/library_lookup.h"
#include "kobo/open_outcome.h"
#include "kobo/ssh/ssh_types.h"

namespace shelvix {

inline constexpr std::uint64_t kWakeTimeoutSecs = 5;
inline constexpr std::uint64_t kPredictedCheckTimeoutSecs = 6;

// `ip` exactly as the request gave it; `library` only when the request named a usable library
// and a book id (read only to tell the size of a book the device does not have).
asio::awaitable<KoboOpenOutcome> kobo_open_book(std::string ip, SshAuth auth, std::string title, std::string author,
                                                std::optional<LibraryBook> library);

// The failed outcome of a wake check, or nothing when the device answered.
std::optional<KoboFailed> wake_check_failure(const CommandOutput& out, const std::string& ip);

// True when a line of the output begins with "exists:".
bool reports_book_exists(std::string_view output);

}  // namespace shelvix
