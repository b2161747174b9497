/*
 * Narrows the matches to files named for the book, then answers with a path, an ambiguity report
 * or a missing report. The first pass uses the request's own words. If it rejects a match, the
 * library's names widen the word set and the same matches are filtered again. One surviving path
 * is opened, two or more are listed, and none ends in the missing report.
 */
#include "kobo/book_resolve.h"

#include <vector>

namespace shelvix {
namespace {

std::string in_quotes(const std::string& text) { return "\"" + text + "\""; }

void add_library_names(BookWords& words, const BookNames& names) {
  words.add(names.title);
  for (const std::string& author : names.authors) words.add(author);
  if (names.series) words.add(*names.series);
  if (names.series_index) words.add(series_index_text(*names.series_index));
}

}  // namespace

asio::awaitable<ResolveAnswer> kobo_resolve_book_path(ResolveContext context, KoboMatches matches) {
  // A match away from the predicted path is the book only when its file is named for it. The
  // request's title and author name most books; the library, read only when they do not, adds
  // the other authors and the series.
  BookWords words;
  words.add(context.title);
  words.add(context.author);
  // Captures the word set by reference, so a second call sees names added since the first. The
  // pointers lead into the caller's path list, which must outlive the awaits below.
  const auto named_matches = [&] {
    std::vector<const std::string*> named;
    for (const std::string* path : matches.strict) {
      if (*path == context.predicted || file_named_for(*path, words)) named.push_back(path);
    }
    return named;
  };
  std::vector<const std::string*> named = named_matches();
  std::optional<LibraryBookFacts> facts;
  if (named.size() < matches.strict.size() && context.library) {
    auto reading = library_book_facts(*context.library);
    facts = co_await std::move(reading);
    if (facts->names) {
      add_library_names(words, *facts->names);
      // Wider words can only accept more files, so this may turn no match into one, or one into
      // several.
      named = named_matches();
    }
  }

  if (named.size() == 1) co_return *named.front();
  if (named.size() >= 2) {
    co_return KoboOpenOutcome{KoboAmbiguous{std::to_string(named.size()) + " matches for " + in_quotes(context.title) +
                                            " by " + context.surname + " (strict) — ambiguous, not opening:\n" +
                                            format_match_list(named)}};
  }

  const std::string& shown_author = context.surname.empty() ? context.author : context.surname;
  // An engaged facts means the library was already read above, so it is not read twice; this last
  // use may move it.
  if (!facts && context.library) {
    auto reading = library_book_facts(std::move(*context.library));
    facts = co_await std::move(reading);
  }
  co_return KoboOpenOutcome{KoboMissing{
      "No match for: " + in_quotes(context.title) + " by " + shown_author + " (predicted: " +
          shown_device_path(context.predicted) + " not found → strict " + std::to_string(context.path_count) +
          " books, 0 matched)\nCheck Calibre Kobo template or re-sync Kobo.",
      context.predicted, facts ? facts->epub_size : kUnknownSize}};
}

}  // namespace shelvix
