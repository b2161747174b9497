// Finding a library book in the device's list of book files: every title word and the
// author's surname must occur in the path (below "/mnt/onboard/", without its ".epub" or
// ".kepub.epub") once both are reduced to letters and digits, and the file's name must hold
// only words the book is known by; and the texts that list the candidates.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace shelvix {

// Accents folded, ASCII letters lower-cased, only Unicode letters and digits kept.
std::string normalize_for_match(std::string_view text);

// A title word that counts: not empty and not "a", "an" or "the" once normalized.
bool significant_title_word(std::string_view normalized);

// The trimmed author's part before its first comma, else its last word; empty without a word.
std::string author_surname(std::string_view author);

// The title alone is no match when the book has an author: another author's book of a like
// title is not the one meant, and the copy is offered instead.
struct KoboMatches {
  std::vector<const std::string*> strict;  // title words and surname; into the path list
};

// The result points into `paths`, which must outlive it.
KoboMatches match_kobo_books(const std::vector<std::string>& paths, std::string_view title, std::string_view author);

// The words a book is known by (its title, its authors, its series and series index), each as a
// file name on the device may write it: case, accents and punctuation aside, a number without its
// leading zeros, and both whole ("Ender's" as "enders") and in its pieces ("ender", "s").
class BookWords {
 public:
  void add(std::string_view text);
  bool has(const std::string& word) const { return words_.contains(word); }

 private:
  std::unordered_set<std::string> words_;
};

// True when every word of the file name of `path`, without ".epub" or ".kepub.epub", is one of
// `words`, whole or in its pieces; false for a name without a word. A file found by matching is
// the book only then: "Dune Messiah - Frank Herbert" is another book than Dune by Frank Herbert.
bool file_named_for(std::string_view path, const BookWords& words);

// A series index as Calibre shows it: "1" for 1.0, "2.5" for 2.5.
std::string series_index_text(double index);

// The first `n` paths, each "  " + the path without "/mnt/onboard/".
std::vector<std::string> indent_device_paths(const std::vector<const std::string*>& paths, std::size_t n);

// At most ten indented paths, then "  ... +N more"; lines joined by "\n".
std::string format_match_list(const std::vector<const std::string*>& paths);

// Every "/mnt/onboard/" left out, as paths are shown to the user.
std::string shown_device_path(std::string_view path);

}  // namespace shelvix
