// Where the library's naming puts a book on the Kobo: "/mnt/onboard/<author sort>/<title sort> -
// <author>.kepub.epub" ("Unknown" for an author sort that cleans to nothing), every component
// cleaned for the device's file system and the part after "/mnt/onboard/" kept to 172 UTF-16
// code units by dropping the middle of a long title. Pure text work: no device, no file, no
// state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace shelvix {

inline constexpr std::string_view kDeviceRoot = "/mnt/onboard/";

std::string predict_kobo_path(std::string_view title, std::string_view author_sort,
                              const std::optional<std::string>& author_display = std::nullopt);

// One folder or file name as the device gets it: accents folded, unsafe characters and "'" as
// "_", white space runs as one space, no leading or trailing dot, no "..".
std::string sanitize_kobo_name(std::string_view text);

// "The Hobbit" -> "Hobbit, The" (also "A" and "An"; ASCII case ignored).
std::string title_sort_form(std::string_view title);
// "Frida Holm" -> "Holm, Frida"; a text with a comma, or a single word, stays (trimmed).
std::string author_sort_form(std::string_view author);
// "Holm, Frida" -> "Frida Holm"; a text without a comma stays exactly as it is.
std::string author_display_form(std::string_view author);

// The accented Latin letters of the library's naming (and "œ") as their base letters.
std::string fold_accents(std::string_view text);
// Control characters and " * + / : < > ? \ | as "_".
std::string replace_unsafe_chars(std::string_view text);

}  // namespace shelvix
