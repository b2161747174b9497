// Turning the matches of a book into what to do: open the one path whose file is named for the
// book, report the candidates, or report the book missing with where it was expected and, when
// the library is known, the size of its EPUB. The library is read at most once, and only when a
// match's name holds words that the request's title and author do not, or when nothing matched.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <variant>

#include "kobo/book_match.h"
#include "kobo/library_lookup.h"
#include "kobo/open_outcome.h"

namespace shelvix {

struct ResolveContext {
  std::string surname;    // author_surname of the trimmed author
  std::string predicted;  // the predicted device path
  std::string title;      // trimmed
  std::string author;     // trimmed
  std::size_t path_count = 0;  // paths in the list that was matched
  std::optional<LibraryBook> library;
};

// A device path to open, or an ambiguous or missing outcome.
using ResolveAnswer = std::variant<std::string, KoboOpenOutcome>;

asio::awaitable<ResolveAnswer> kobo_resolve_book_path(ResolveContext context, KoboMatches matches);

}  // namespace shelvix
