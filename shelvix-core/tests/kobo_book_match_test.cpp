// Matching a book against the device's book list, the candidate texts, the resolution and the
// outcome's JSON.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/runtime.h"
#include "kobo/book_match.h"
#include "kobo/book_resolve.h"
#include "kobo/open_outcome.h"

namespace shelvix {
namespace {

std::vector<std::string> texts(const std::vector<const std::string*>& paths) {
  std::vector<std::string> out;
  for (const std::string* p : paths) out.push_back(*p);
  return out;
}

using Paths = std::vector<std::string>;

TEST(NormalizeForMatch, KeepsLettersAndDigitsOfEveryScript) {
  EXPECT_EQ(normalize_for_match("Les Misérables, Vol. 2!"), "lesmiserablesvol2");
  EXPECT_EQ(normalize_for_match("  \t"), "");
  EXPECT_EQ(normalize_for_match("Война и мир"), "Войнаимир");  // non-ASCII capitals stay
  EXPECT_EQ(normalize_for_match("東京 2020"), "東京2020");
  EXPECT_EQ(normalize_for_match("Ⅻ ½ ٣"), "Ⅻ½٣");  // letter, other and decimal numbers
  EXPECT_EQ(normalize_for_match("O'Brien-Smith"), "obriensmith");
}

TEST(AuthorSurname, BeforeTheCommaElseTheLastWord) {
  EXPECT_EQ(author_surname("Arden, K. L. M."), "Arden");
  EXPECT_EQ(author_surname("  K. L. M. Arden "), "Arden");
  EXPECT_EQ(author_surname(" , x"), "");
  EXPECT_EQ(author_surname("   "), "");
}

const Paths kShelf = {
    "/mnt/onboard/Holm, Frida/Dune - Frida Holm.kepub.epub",
    "/mnt/onboard/Holm, Frida/Dune Messiah - Frida Holm.kepub.epub",
    "/mnt/onboard/Books/dune.epub",
    "/mnt/onboard/Arden, K. L. M/Hobbit, The - K. L. M. Arden.kepub.epub",
    "/mnt/onboard/Stone, Ada/On Writing - Ada Stone.epub",
    "/mnt/onboard/Other/Writing Well - Bo Lee.epub",
};

struct MatchCase {
  const char* name;
  const char* title;
  const char* author;
  Paths strict;
};

class MatchBooks : public ::testing::TestWithParam<MatchCase> {};

TEST_P(MatchBooks, FindsTheRightPaths) {
  const MatchCase& c = GetParam();
  EXPECT_EQ(texts(match_kobo_books(kShelf, c.title, c.author).strict), c.strict);
}

const MatchCase kMatches[] = {
    {"strict_by_words_and_surname", "Dune Messiah", "Frida Holm", {kShelf[1]}},
    {"title_word_inside_others", "Dune", "Frida Holm", {kShelf[0], kShelf[1]}},
    {"either_author_form_gives_the_key", "The Hobbit", "Arden, K. L. M.", {kShelf[3]}},
    {"display_form_author", "The Hobbit", "K. L. M. Arden", {kShelf[3]}},
    {"title_alone_is_no_match_for_another_author", "Dune", "Someone Else", {}},
    {"empty_author_is_the_title_test", "dune", "", {kShelf[0], kShelf[1], kShelf[2]}},
    {"on_is_not_found_in_the_device_root", "On Writing", "", {kShelf[4]}},
    {"no_match", "Neuromancer", "Gibson", {}},
    {"punctuation_title_has_no_words", "?!", "Stone", {kShelf[4]}},
    {"articles_only_title", "The A", "", {}},
    {"capital_cyrillic_misses_small", "ВОЙНА", "", {}},
};

INSTANTIATE_TEST_SUITE_P(Shelf, MatchBooks, ::testing::ValuesIn(kMatches),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MatchBooks, TitleOfArticlesIsOneWordOfThemAll) {
  const Paths paths = {"/mnt/onboard/x/The A - thea.epub", "/mnt/onboard/x/The.epub"};
  EXPECT_EQ(texts(match_kobo_books(paths, "The A", "").strict), Paths{paths[0]});
  const Paths cyrillic = {"/mnt/onboard/x/война.epub", "/mnt/onboard/x/ВОЙНА.epub"};
  EXPECT_EQ(texts(match_kobo_books(cyrillic, "ВОЙНА", "").strict), Paths{cyrillic[1]});
}

std::vector<const std::string*> refs(const Paths& paths) {
  std::vector<const std::string*> out;
  for (const auto& p : paths) out.push_back(&p);
  return out;
}

Paths numbered(std::size_t n) {
  Paths paths;
  for (std::size_t i = 1; i <= n; ++i) paths.push_back("/mnt/onboard/Holm, Frida/Dune " + std::to_string(i) + ".epub");
  return paths;
}

TEST(FormatMatchList, TenLinesThenTheRestCounted) {
  EXPECT_EQ(format_match_list({}), "");
  const Paths one = {"/mnt/onboard/a/mnt/onboard/b.epub"};
  EXPECT_EQ(format_match_list(refs(one)), "  ab.epub");  // every occurrence goes
  const Paths ten = numbered(10);
  const std::string ten_lines = format_match_list(refs(ten));
  EXPECT_EQ(std::count(ten_lines.begin(), ten_lines.end(), '\n'), 9);
  EXPECT_EQ(ten_lines.substr(ten_lines.rfind('\n') + 1), "  Holm, Frida/Dune 10.epub");
  const Paths eleven = numbered(11);
  const std::string eleven_lines = format_match_list(refs(eleven));
  EXPECT_EQ(eleven_lines, ten_lines + "\n  ... +1 more");
  EXPECT_EQ(indent_device_paths(refs(eleven), 2), (std::vector<std::string>{"  Holm, Frida/Dune 1.epub", "  Holm, Frida/Dune 2.epub"}));
}

ResolveAnswer resolve(const Paths& paths, const std::string& title, const std::string& author) {
  ResolveContext context{author_surname(author), "/mnt/onboard/Holm, Frida/Dune - Frida Holm.kepub.epub", title,
                         author, paths.size(), std::nullopt};
  return block_on(kobo_resolve_book_path(std::move(context), match_kobo_books(paths, title, author)));
}

// The outcome a resolution answered (it must be one).
KoboOpenOutcome outcome_of(const Paths& paths, const std::string& title, const std::string& author) {
  return std::get<KoboOpenOutcome>(resolve(paths, title, author));
}

TEST(ResolveBookPath, OneStrictMatchIsOpened) {
  EXPECT_EQ(std::get<std::string>(resolve(kShelf, "Dune Messiah", "Frida Holm")), kShelf[1]);
}

// The path to open, else "missing" (the copy is then offered) or "ambiguous".
std::string answer_text(const ResolveAnswer& answer) {
  if (const auto* path = std::get_if<std::string>(&answer)) return *path;
  return std::holds_alternative<KoboMissing>(std::get<KoboOpenOutcome>(answer)) ? "missing" : "ambiguous";
}

struct OpenCase {
  const char* name;
  Paths device;
  const char* title;
  const char* author;
  const char* answer;
};

class ResolveOnDevice : public ::testing::TestWithParam<OpenCase> {};

TEST_P(ResolveOnDevice, OpensOnlyTheBookMeant) {
  const OpenCase& c = GetParam();
  EXPECT_EQ(answer_text(resolve(c.device, c.title, c.author)), c.answer);
}

const char* const kTide = "/mnt/onboard/Holm, Frida/Tide - Frida Holm.kepub.epub";
const char* const kOnBoard = "/mnt/onboard/Holm, Frida/On Board - Frida Holm.kepub.epub";
const char* const kMessiah = "/mnt/onboard/Herbert, Frank/Dune Messiah - Frank Herbert.kepub.epub";

// Guards against "On Board" by Frida Holm opening Tide (both words sit in "mntonboard") and
// "Dune" by Frida Holm opening Frank Herbert's Dune Messiah (the title alone matched).
const OpenCase kOpens[] = {
    {"words_of_the_device_root_do_not_count", {kTide}, "On Board", "Frida Holm", "missing"},
    {"the_book_of_those_words_is_opened", {kTide, kOnBoard}, "On Board", "Frida Holm", kOnBoard},
    {"the_root_counts_below_the_start", {"/mnt/onboard/Holm/mnt/onboard/Tide.epub"}, "On Board", "Frida Holm",
     "/mnt/onboard/Holm/mnt/onboard/Tide.epub"},
    {"title_alone_is_missing_when_the_author_is_not_there", {kMessiah}, "Dune", "Frida Holm", "missing"},
    {"title_alone_opens_a_book_without_author", {kMessiah}, "Dune", "", kMessiah},
    {"extra_words_in_a_strict_match_stay", {kMessiah}, "Dune", "Frank Herbert", kMessiah},
    {"the_epub_suffix_does_not_count", {"/mnt/onboard/Holm, Frida/Tide.epub"}, "Epub", "Frida Holm", "missing"},
    {"the_kepub_suffix_does_not_count", {kTide}, "Kepub", "Frida Holm", "missing"},
    {"the_suffix_in_capitals_does_not_count", {"/mnt/onboard/Holm, Frida/Tide.KEPUB.EPUB"}, "Kepub", "Holm", "missing"},
    {"epub_in_the_name_counts", {"/mnt/onboard/Holm, Frida/Epub Tales.epub"}, "Epub", "Frida Holm",
     "/mnt/onboard/Holm, Frida/Epub Tales.epub"},
};

INSTANTIATE_TEST_SUITE_P(Issue, ResolveOnDevice, ::testing::ValuesIn(kOpens),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ResolveBookPath, SeveralStrictMatchesAreAmbiguous) {
  const Paths twelve = numbered(12);
  const auto outcome = outcome_of(twelve, "Dune", "Frida Holm");
  EXPECT_EQ(std::get<KoboAmbiguous>(outcome).message,
            "12 matches for \"Dune\" by Holm (strict) — ambiguous, not opening:\n" + format_match_list(refs(twelve)));
  EXPECT_NE(std::get<KoboAmbiguous>(outcome).message.find("\n  ... +2 more"), std::string::npos);
}

TEST(ResolveBookPath, TitleMatchesWithoutTheSurnameAreNoMatch) {
  const auto outcome = outcome_of(kShelf, "Dune", "Ann Other");
  EXPECT_EQ(std::get<KoboMissing>(outcome).message,
            "No match for: \"Dune\" by Other (predicted: Holm, Frida/Dune - Frida Holm.kepub.epub not found → "
            "strict 6 books, 0 matched)\nCheck Calibre Kobo template or re-sync Kobo.");
}

TEST(ResolveBookPath, NoMatchWithoutALibraryIsMissingWithUnknownSize) {
  const auto outcome = outcome_of(kShelf, "Neuromancer", "Frida Holm");
  EXPECT_EQ(std::get<KoboMissing>(outcome),
            (KoboMissing{"No match for: \"Neuromancer\" by Holm (predicted: Holm, Frida/Dune - Frida Holm.kepub.epub "
                         "not found → strict 6 books, 0 matched)\nCheck Calibre Kobo template or re-sync Kobo.",
                         "/mnt/onboard/Holm, Frida/Dune - Frida Holm.kepub.epub", -1}));
}

TEST(ResolveBookPath, AnAuthorWithoutSurnameIsShownWhole) {
  const auto outcome = outcome_of(kShelf, "Neuromancer", ", x");
  EXPECT_NE(std::get<KoboMissing>(outcome).message.find("\"Neuromancer\" by , x (predicted"), std::string::npos);
}

TEST(OpenOutcomeJson, EachKindWithItsKeysInOrder) {
  EXPECT_EQ(print_json(kobo_open_result_json(KoboOpened{"/mnt/onboard/a.epub", "launched: x"})),
            R"({"output":"launched: x","path":"/mnt/onboard/a.epub","status":"opened"})");
  EXPECT_EQ(print_json(kobo_open_result_json(KoboMissing{"m", "/mnt/onboard/p", -1})),
            R"({"message":"m","predicted":"/mnt/onboard/p","size_bytes":-1,"status":"missing"})");
  EXPECT_EQ(print_json(kobo_open_result_json(KoboAmbiguous{"two\n  a"})), R"({"message":"two\n  a","status":"ambiguous"})");
  EXPECT_EQ(print_json(kobo_open_result_json(KoboFailed{"\"quoted\" \\ \x01", -1})),
            R"({"code":-1,"message":"\"quoted\" \\ \u0001","status":"failed"})");
  EXPECT_EQ(print_json(kobo_open_result_json(KoboMissing{"", "", 9007199254740993})),
            R"({"message":"","predicted":"","size_bytes":9007199254740993,"status":"missing"})");
}

}  // namespace
}  // namespace shelvix
