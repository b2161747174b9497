#include "kobo/book_resolve.h"

namespace shelvix {
namespace {

std::string in_quotes(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

asio::awaitable<ResolveAnswer> kobo_resolve_book_path(ResolveContext context, KoboMatches matches) {
  const auto& strict = matches.strict;
  if (strict.size() == 1) co_return *strict.front();
  if (strict.size() >= 2) {
    co_return KoboOpenOutcome{KoboAmbiguous{std::to_string(strict.size()) + " matches for " + in_quotes(context.title) +
                                            " by " + context.surname + " (strict) — ambiguous, not opening:\n" +
                                            format_match_list(strict)}};
  }

  const std::string& shown_author = context.surname.empty() ? context.author : context.surname;
  std::int64_t size = kUnknownSize;
  if (context.library) {
    auto reading = library_epub_size(std::move(*context.library));
    size = co_await std::move(reading);
  }
  co_return KoboOpenOutcome{KoboMissing{
      "No match for: " + in_quotes(context.title) + " by " + shown_author + " (predicted: " +
          shown_device_path(context.predicted) + " not found → strict " + std::to_string(context.path_count) +
          " books, 0 matched)\nCheck Calibre Kobo template or re-sync Kobo.",
      context.predicted, size}};
}

}  // namespace shelvix
