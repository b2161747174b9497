/*
 * Turns the outcome of an open into JSON and the link's own status codes into text for the user.
 * std::visit picks the ToJson overload by the type held, so a new kind of outcome needs its
 * overload there before this compiles.
 */
#include "kobo/open_outcome.h"

#include "base/white_space.h"

namespace shelvix {
namespace {

struct ToJson {
  Json operator()(const KoboOpened& o) const { return {{"status", "opened"}, {"path", o.path}, {"output", o.output}}; }
  Json operator()(const KoboMissing& o) const {
    // An unknown size goes out as -1, not as an absent field.
    return {{"status", "missing"}, {"message", o.message}, {"predicted", o.predicted}, {"size_bytes", o.size_bytes}};
  }
  Json operator()(const KoboAmbiguous& o) const { return {{"status", "ambiguous"}, {"message", o.message}}; }
  Json operator()(const KoboFailed& o) const {
    return {{"status", "failed"}, {"message", o.message}, {"code", o.code}};
  }
};

}  // namespace

Json kobo_open_result_json(const KoboOpenOutcome& outcome) { return std::visit(ToJson{}, outcome); }

std::optional<std::string> link_trouble_text(const CommandOutput& out) {
  switch (out.code) {
    case kExitTimedOut:
      return "the Kobo stopped answering — wake it (press the power button) and try again.";
    case kExitLinkFailed:
      return "the connection to the Kobo broke (" + std::string(trim_white_space(out.output)) + ") — wake it and try again.";
    case kExitShellEnded:
      return "the shell on the Kobo ended before it answered — try again.";
    case kExitLoginFailed:
      return out.output;
    default:
      // Other statuses, zero or not, are left to the caller, as launch_failure_text does when it
      // goes on to read the launch's own codes.
      return std::nullopt;
  }
}

}  // namespace shelvix
