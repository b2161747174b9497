// The end-of-commands protocol of one shell: the marker that numbers each call
// ("KOBO_EXIT_<pid>_<n>", n from a process-wide counter), the line that prints it with the last
// exit status, and the scanner that finds that line in the shell's standard output.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "kobo/ssh/ssh_types.h"

namespace shelvix {

// A new marker; each takes the next number of the process-wide counter (the first is 0).
std::string next_exit_marker();

// "echo <marker>:$?\n": the shell prints the marker, a colon and the last exit status.
std::string exit_marker_line(std::string_view marker);

// The longest leading run of ASCII digits and "-".
std::string_view leading_number_chars(std::string_view text);

// Collects a shell's standard output and finds the first marker that is followed by a signed
// 32-bit status and whose line has ended. Decodes UTF-8 across the pieces it is fed and looks
// only at text it has not settled yet, so a long output costs one pass.
class ExitMarkerScanner {
 public:
  explicit ExitMarkerScanner(std::string marker);

  void feed(std::string_view bytes);
  // The output has ended: a marker status whose line is still open counts now.
  void finish();

  // The output before the marker (line ends made "\n", trimmed) and the status, once found.
  const std::optional<CommandOutput>& result() const { return result_; }

  // Everything received so far, decoded, line ends as received.
  const std::string& received() const { return received_; }
  // Everything received, as received but trimmed.
  std::string collected() const;
  // The same, then "\n(timed out)".
  std::string timed_out_output() const;

 private:
  void append_text(std::string_view decoded);
  // Looks for the marker line in the text not settled yet; sets result_ once it is found.
  void parse_exit_marker();

  std::string needle_;
  std::string undecoded_;  // the start of a UTF-8 character whose other bytes are still to come
  std::string received_;   // decoded, carriage returns as they came
  std::string text_;       // decoded, every line end a "\n"
  bool carriage_return_ = false;  // received_ ends in "\r" that may begin a "\r\n"
  bool ended_ = false;
  std::size_t scan_from_ = 0;  // no marker starts before this position of text_
  std::size_t line_end_from_ = 0;  // where the search for the end of the marker's line goes on
  std::optional<CommandOutput> result_;
};

}  // namespace shelvix
