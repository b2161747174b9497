// The result of opening a book on the Kobo or copying one to it, and its JSON form, which the
// front end reads by its "status".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/json.h"
#include "kobo/ssh/ssh_types.h"

namespace shelvix {

inline constexpr std::int64_t kUnknownSize = -1;

struct KoboOpened {
  std::string path;    // the device path that was started
  std::string output;  // what the launch command printed
  bool operator==(const KoboOpened&) const = default;
};

struct KoboMissing {
  std::string message;
  std::string predicted;  // where the book was expected
  std::int64_t size_bytes = kUnknownSize;  // the library's EPUB, when known
  bool operator==(const KoboMissing&) const = default;
};

struct KoboAmbiguous {
  std::string message;  // lists the candidates
  bool operator==(const KoboAmbiguous&) const = default;
};

struct KoboFailed {
  std::string message;
  std::int32_t code = 0;  // the status that ended the attempt
  bool operator==(const KoboFailed&) const = default;
};

using KoboOpenOutcome = std::variant<KoboOpened, KoboMissing, KoboAmbiguous, KoboFailed>;

// {"status": "opened" | "missing" | "ambiguous" | "failed", and the kind's own fields}.
Json kobo_open_result_json(const KoboOpenOutcome& outcome);

// What the user reads of a step that the link ended rather than its command: the device stopped
// answering, the connection broke (with the link's reason), the device's shell ended or the
// login was refused (its own sentence). Nothing for a step whose command ran to its end.
std::optional<std::string> link_trouble_text(const CommandOutput& out);

}  // namespace shelvix
