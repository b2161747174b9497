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
#include "kobo/device_path.h"
#include "kobo/open_outcome.h"

namespace shelvix {
namespace {

// Matches come back as pointers. Copying the texts makes the comparisons below compare contents
// instead of addresses, and a failure prints readable paths.
std::vector<std::string> texts(const std::vector<const std::string*>& paths) {
  std::vector<std::string> out;
  for (const std::string* p : paths) out.push_back(*p);
  return out;
}

using Paths = std::vector<std::string>;

// Spaces and punctuation vanish, so the words of a text run together and a later search for a word
// is a plain substring search. ASCII capitals become small and é becomes e, while capitals of
// other scripts keep their case.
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
  // An empty part before the comma gives an empty surname; there is no falling back to the "x"
  // behind it.
  EXPECT_EQ(author_surname(" , x"), "");
  EXPECT_EQ(author_surname("   "), "");
}

// The order and the number of entries matter: the expected results below name paths by index, and
// the resolution messages count "6 books". Append new paths rather than inserting them, and adjust
// those counts.
const Paths kShelf = {
    "/mnt/onboard/Holm, Frida/Dune - Frida Holm.kepub.epub",
    "/mnt/onboard/Holm, Frida/Dune Messiah - Frida Holm.kepub.epub",
    "/mnt/onboard/Books/dune.epub",
    "/mnt/onboard/Arden, K. L. M/Hobbit, The - K. L. M. Arden.kepub.epub",
    "/mnt/onboard/Stone, Ada/On Writing - Ada Stone.epub",
    "/mnt/onboard/Other/Writing Well - Bo Lee.epub",
};

// One search of kShelf. The expected paths stand in shelf order, because the comparison is of
// whole vectors and a different order fails.
struct MatchCase {
  const char* name;
  const char* title;
  const char* author;
  Paths strict;
};

// The instances run under the prefix "Shelf/", so the plain TEST that also uses the name
// MatchBooks further down forms a suite of its own.
class MatchBooks : public ::testing::TestWithParam<MatchCase> {};

// Matching only gathers candidates. "Dune" by Frida Holm rightly yields Dune Messiah as well,
// since the word and the surname both occur in that path; choosing between candidates is left to
// the resolution tested below.
TEST_P(MatchBooks, FindsTheRightPaths) {
  const MatchCase& c = GetParam();
  EXPECT_EQ(texts(match_kobo_books(kShelf, c.title, c.author).strict), c.strict);
}

// Must stay below kShelf: both are filled at start-up in the order they are written, and these
// entries copy strings out of it. With title "?!" no title word is left, so the surname Stone
// alone picks kShelf[4]. "On Writing" must not pick kShelf[5], whose only "on" lies in the leading
// /mnt/onboard.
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

// GoogleTest takes only ASCII letters, digits and underscores in these names and wants each one
// unique within the suite, so a new case needs a fresh name in that form.
INSTANTIATE_TEST_SUITE_P(Shelf, MatchBooks, ::testing::ValuesIn(kMatches),
                         [](const auto& info) { return std::string(info.param.name); });

// A file found by matching is the book only when its name holds no word the book is not known
// by: "Dune Messiah - Frank Herbert" is another book than Dune by Frank Herbert.
struct NamingCase {
  const char* name;
  const char* path;
  std::vector<const char*> known_by;  // the book's title, authors, series and series index
  bool named;
};

// Takes each case's file path together with the texts its book is known by.
class FileNamedFor : public ::testing::TestWithParam<NamingCase> {};

// The test runs one way only. Every word of the file name must be known, but known words may be
// absent from the name: "Dune.epub" passes for a book whose author is known too.
TEST_P(FileNamedFor, EveryWordOfTheFileNameIsOneOfTheBooks) {
  const NamingCase& c = GetParam();
  BookWords words;
  for (const char* text : c.known_by) words.add(text);
  EXPECT_EQ(file_named_for(c.path, words), c.named);
}

// Words are compared after folding case and accents, and numbers without leading zeros, so "01"
// equals the index "1". In "Emma (2)" the 2 is unknown and the file is refused. A name without any
// word, "_.epub", is refused too, although no word of it is unknown.
const NamingCase kNamings[] = {
    {"the_book_itself", "/mnt/onboard/Herbert, Frank/Dune - Frank Herbert.kepub.epub", {"Dune", "Frank Herbert"}, true},
    {"another_book_of_more_words", "/mnt/onboard/Herbert, Frank/Dune Messiah - Frank Herbert.kepub.epub",
     {"Dune", "Frank Herbert"}, false},
    {"folder_words_do_not_count", "/mnt/onboard/Sci-Fi Classics/Dune.epub", {"Dune", "Frank Herbert"}, true},
    {"case", "/mnt/onboard/x/dune - FRANK herbert.epub", {"Dune", "Frank Herbert"}, true},
    {"case_of_other_scripts", "/mnt/onboard/x/ДЮНА - Фрэнк Герберт.epub", {"Дюна", "Фрэнк Герберт"}, true},
    {"the_suffix_in_capitals", "/mnt/onboard/x/Dune - Frank Herbert.KEPUB.EPUB", {"Dune", "Frank Herbert"}, true},
    {"article_moved_and_initials", "/mnt/onboard/Arden, K. L. M/Hobbit, The - K. L. M. Arden.kepub.epub",
     {"The Hobbit", "K. L. M. Arden"}, true},
    {"accents_folded_in_the_name", "/mnt/onboard/x/Les Miserables - Viktor Hale.epub", {"Les Misérables", "Viktor Hale"},
     true},
    {"accents_decomposed_in_the_name", "/mnt/onboard/x/Les Mise\u0301rables - Viktor Hale.epub",
     {"Les Misérables", "Viktor Hale"}, true},
    {"accents_beyond_the_naming_table", "/mnt/onboard/x/Sny - Ewa Kepa.epub", {"Sny", "Ewa Kępa"}, true},
    {"apostrophe_as_underscore", "/mnt/onboard/x/Ender_s Game - Owen Scott Carr.epub", {"Ender's Game", "Owen Scott Carr"},
     true},
    {"apostrophe_left_out", "/mnt/onboard/x/Enders Game - Owen Scott Carr.epub", {"Ender’s Game", "Owen Scott Carr"},
     true},
    {"underscores_between_words", "/mnt/onboard/x/Foundation_and_Empire.epub", {"Foundation and Empire", "Isaac Asimov"},
     true},
    {"unsafe_characters_as_underscores", "/mnt/onboard/x/What If__ Serious Answers - Rand Mullen.epub",
     {"What If?: Serious Answers", "Rand Mullen"}, true},
    {"series_and_index", "/mnt/onboard/Dune/Dune 1 - Dune - Frank Herbert.epub", {"Dune", "Frank Herbert", "Dune", "1"},
     true},
    {"index_with_leading_zeros", "/mnt/onboard/Dune/Dune 01 - Dune.epub", {"Dune", "Frank Herbert", "Dune", "1"}, true},
    {"fractional_index", "/mnt/onboard/Dune/Dune 1.5 - Tales.epub", {"Tales", "Frank Herbert", "Dune", "1.5"}, true},
    {"another_index", "/mnt/onboard/Dune/Dune 2 - Frank Herbert.epub", {"Dune", "Frank Herbert", "Dune", "1"}, false},
    {"a_copy_number_is_another_word", "/mnt/onboard/x/Emma (2) - Jane Austen.epub", {"Emma", "Jane Austen"}, false},
    {"every_author", "/mnt/onboard/x/Good Omens - Neil Gaiman & Terry Pratchett.epub",
     {"Good Omens", "Neil Gaiman", "Terry Pratchett"}, true},
    {"an_author_the_book_lacks", "/mnt/onboard/x/Good Omens - Neil Gaiman & Terry Pratchett.epub",
     {"Good Omens", "Neil Gaiman"}, false},
    {"a_name_without_words", "/mnt/onboard/Dune/_.epub", {"Dune"}, false},
};

INSTANTIATE_TEST_SUITE_P(Names, FileNamedFor, ::testing::ValuesIn(kNamings),
                         [](const auto& info) { return std::string(info.param.name); });

// The index has to come out as a file name would carry it: 1.0 printed as "1.0" would not be the
// "1" in "Dune 1 - Dune".
TEST(SeriesIndexText, WholeIndexesWithoutTheirFraction) {
  EXPECT_EQ(series_index_text(1.0), "1");
  EXPECT_EQ(series_index_text(0.0), "0");
  EXPECT_EQ(series_index_text(2.5), "2.5");
  EXPECT_EQ(series_index_text(12.25), "12.25");
}

// When a title consists of articles alone they are joined into one word. "The A" is searched as
// "thea", which "The A - thea" contains and "The" does not. The second half shows that a Cyrillic
// title in capitals finds only a path in capitals.
TEST(MatchBooks, TitleOfArticlesIsOneWordOfThemAll) {
  const Paths paths = {"/mnt/onboard/x/The A - thea.epub", "/mnt/onboard/x/The.epub"};
  EXPECT_EQ(texts(match_kobo_books(paths, "The A", "").strict), Paths{paths[0]});
  const Paths cyrillic = {"/mnt/onboard/x/война.epub", "/mnt/onboard/x/ВОЙНА.epub"};
  EXPECT_EQ(texts(match_kobo_books(cyrillic, "ВОЙНА", "").strict), Paths{cyrillic[1]});
}

// The pointers lead into the argument, so the list passed in must outlive the result; pass a named
// list, not a temporary.
std::vector<const std::string*> refs(const Paths& paths) {
  std::vector<const std::string*> out;
  for (const auto& p : paths) out.push_back(&p);
  return out;
}

// Counting starts at 1, so the number in a path is also its line in the formatted list.
Paths numbered(std::size_t n) {
  Paths paths;
  for (std::size_t i = 1; i <= n; ++i) paths.push_back("/mnt/onboard/Holm, Frida/Dune " + std::to_string(i) + ".epub");
  return paths;
}

// The same book on n shelves.
Paths shelved(std::size_t n) {
  // Only the folder differs. The file name is the same each time and holds no word foreign to the
  // book, so no copy can be preferred over another.
  Paths paths;
  for (std::size_t i = 1; i <= n; ++i) paths.push_back("/mnt/onboard/Shelf " + std::to_string(i) + "/Dune - Frida Holm.epub");
  return paths;
}

TEST(FormatMatchList, TenLinesThenTheRestCounted) {
  EXPECT_EQ(format_match_list({}), "");
  const Paths one = {"/mnt/onboard/a/mnt/onboard/b.epub"};
  // Both "/mnt/onboard/" parts are cut from the path, which leaves "a" and "b.epub" joined.
  EXPECT_EQ(format_match_list(refs(one)), "  ab.epub");  // every occurrence goes
  const Paths ten = numbered(10);
  const std::string ten_lines = format_match_list(refs(ten));
  // Nine line feeds separate ten lines; the last line has none after it, so a caller can append
  // text directly.
  EXPECT_EQ(std::count(ten_lines.begin(), ten_lines.end(), '\n'), 9);
  EXPECT_EQ(ten_lines.substr(ten_lines.rfind('\n') + 1), "  Holm, Frida/Dune 10.epub");
  const Paths eleven = numbered(11);
  const std::string eleven_lines = format_match_list(refs(eleven));
  EXPECT_EQ(eleven_lines, ten_lines + "\n  ... +1 more");
  // With an explicit limit the paths beyond it are dropped silently; the "+1 more" line belongs to
  // format_match_list.
  EXPECT_EQ(indent_device_paths(refs(eleven), 2), (std::vector<std::string>{"  Holm, Frida/Dune 1.epub", "  Holm, Frida/Dune 2.epub"}));
}

// Runs matching and resolution together, as one call. The predicted path is the same whatever the
// title, so it turns up in the messages of unrelated books. The last field, left empty, is the
// library, and without it the size of a missing book is unknown.
ResolveAnswer resolve(const Paths& paths, const std::string& title, const std::string& author) {
  ResolveContext context{author_surname(author), "/mnt/onboard/Holm, Frida/Dune - Frida Holm.kepub.epub", title,
                         author, paths.size(), std::nullopt};
  return block_on(kobo_resolve_book_path(std::move(context), match_kobo_books(paths, title, author)));
}

// The outcome a resolution answered (it must be one).
KoboOpenOutcome outcome_of(const Paths& paths, const std::string& title, const std::string& author) {
  // If the answer is a path instead, std::get throws std::bad_variant_access and the test fails
  // there.
  return std::get<KoboOpenOutcome>(resolve(paths, title, author));
}

// Only kShelf[1] holds both title words and the surname, and its file name has no further word, so
// the answer is a bare path and not an outcome.
TEST(ResolveBookPath, OneStrictMatchIsOpened) {
  EXPECT_EQ(std::get<std::string>(resolve(kShelf, "Dune Messiah", "Frida Holm")), kShelf[1]);
}

// The path to open, else "missing" (the copy is then offered) or "ambiguous".
std::string answer_text(const ResolveAnswer& answer) {
  // An outcome of any kind but KoboMissing reads as "ambiguous" here, so a case expecting that
  // word does not tell the remaining kinds apart.
  if (const auto* path = std::get_if<std::string>(&answer)) return *path;
  return std::holds_alternative<KoboMissing>(std::get<KoboOpenOutcome>(answer)) ? "missing" : "ambiguous";
}

// A device's whole book list, the book asked for, and the answer in the form answer_text gives: a
// full path or one of its two words.
struct OpenCase {
  const char* name;
  Paths device;
  const char* title;
  const char* author;
  const char* answer;
};

// Unlike MatchBooks, each case brings its own device list, so it can hold just the one tempting
// file.
class ResolveOnDevice : public ::testing::TestWithParam<OpenCase> {};

// A sole match is not enough to be opened; its name must also fit the book. Only the leading
// device root is left out of the search: in "/mnt/onboard/Holm/mnt/onboard/Frida Holm.epub" the
// second "onboard" does supply "On Board".
TEST_P(ResolveOnDevice, OpensOnlyTheBookMeant) {
  const OpenCase& c = GetParam();
  EXPECT_EQ(answer_text(resolve(c.device, c.title, c.author)), c.answer);
}

// Tide is on the device in two cases for "On Board": alone, where the answer must be missing, and
// beside the real book, which must then be the one opened.
const char* const kTide = "/mnt/onboard/Holm, Frida/Tide - Frida Holm.kepub.epub";
const char* const kOnBoard = "/mnt/onboard/Holm, Frida/On Board - Frida Holm.kepub.epub";
const char* const kMessiah = "/mnt/onboard/Herbert, Frank/Dune Messiah - Frank Herbert.kepub.epub";

// Guards against "On Board" by Frida Holm opening Tide (both words sit in "mntonboard") and
// "Dune" by Frida Holm opening Frank Herbert's Dune Messiah (the title alone matched).
const OpenCase kOpens[] = {
    {"words_of_the_device_root_do_not_count", {kTide}, "On Board", "Frida Holm", "missing"},
    {"the_book_of_those_words_is_opened", {kTide, kOnBoard}, "On Board", "Frida Holm", kOnBoard},
    {"the_root_counts_below_the_start", {"/mnt/onboard/Holm/mnt/onboard/Frida Holm.epub"}, "On Board", "Frida Holm",
     "/mnt/onboard/Holm/mnt/onboard/Frida Holm.epub"},
    {"title_alone_is_missing_when_the_author_is_not_there", {kMessiah}, "Dune", "Frida Holm", "missing"},
    {"title_alone_opens_a_book_without_author", {"/mnt/onboard/Books/Dune.epub"}, "Dune", "",
     "/mnt/onboard/Books/Dune.epub"},
    {"dune_never_opens_dune_messiah", {kMessiah}, "Dune", "Frank Herbert", "missing"},
    {"nor_without_author", {kMessiah}, "Dune", "", "missing"},
    {"the_epub_suffix_does_not_count", {"/mnt/onboard/Holm, Frida/Tide.epub"}, "Epub", "Frida Holm", "missing"},
    {"the_kepub_suffix_does_not_count", {kTide}, "Kepub", "Frida Holm", "missing"},
    {"the_suffix_in_capitals_does_not_count", {"/mnt/onboard/Holm, Frida/Tide.KEPUB.EPUB"}, "Kepub", "Holm", "missing"},
    {"epub_in_the_name_counts", {"/mnt/onboard/Holm, Frida/Epub Tales.epub"}, "Epub Tales", "Frida Holm",
     "/mnt/onboard/Holm, Frida/Epub Tales.epub"},
};

INSTANTIATE_TEST_SUITE_P(Issue, ResolveOnDevice, ::testing::ValuesIn(kOpens),
                         [](const auto& info) { return std::string(info.param.name); });

// A long title loses its middle at the predicted path, which can join two words into one.
TEST(ResolveBookPath, TheBookAtItsPredictedPathIsItWhateverItsWords) {
  // 40 words of six characters each make a title of 240 characters, long enough for the predicted
  // path to be shortened.
  std::string title;
  for (int i = 0; i < 20; ++i) title += "Alpha ";
  for (int i = 0; i < 20; ++i) title += "Omega ";
  const std::string author = "Frida Holm";
  const Paths device = {predict_kobo_path(title, author_sort_form(author), author_display_form(author))};
  BookWords words;
  words.add(title);
  words.add(author);
  // A precondition of the test: if the shortened name still passed the word check, opening it
  // would prove nothing about the predicted path.
  ASSERT_FALSE(file_named_for(device[0], words)) << device[0];
  // The device's only path is also given as the predicted one, and that equality is what lets it
  // be opened despite its words.
  ResolveContext context{author_surname(author), device[0], title, author, device.size(), std::nullopt};
  const ResolveAnswer answer = block_on(kobo_resolve_book_path(context, match_kobo_books(device, title, author)));
  EXPECT_EQ(answer_text(answer), device[0]);
}

// All twelve copies fit the book equally well, so none is opened. The message gives the full count
// of 12 but lists ten paths, leaving "+2 more".
TEST(ResolveBookPath, SeveralStrictMatchesAreAmbiguous) {
  const Paths twelve = shelved(12);
  const auto outcome = outcome_of(twelve, "Dune", "Frida Holm");
  EXPECT_EQ(std::get<KoboAmbiguous>(outcome).message,
            "12 matches for \"Dune\" by Holm (strict) — ambiguous, not opening:\n" + format_match_list(refs(twelve)));
  EXPECT_NE(std::get<KoboAmbiguous>(outcome).message.find("\n  ... +2 more"), std::string::npos);
}

// The surname "Other" does occur on the shelf, as a folder, but that path lacks "dune", and the
// Dune paths lack "other". Title and surname must meet in one path. The message shows the
// predicted path without its device root.
TEST(ResolveBookPath, TitleMatchesWithoutTheSurnameAreNoMatch) {
  const auto outcome = outcome_of(kShelf, "Dune", "Ann Other");
  EXPECT_EQ(std::get<KoboMissing>(outcome).message,
            "No match for: \"Dune\" by Other (predicted: Holm, Frida/Dune - Frida Holm.kepub.epub not found → "
            "strict 6 books, 0 matched)\nCheck Calibre Kobo template or re-sync Kobo.");
}

// Compares the whole outcome: the message carries the short form of the predicted path, the field
// beside it the full path, and -1 stands for a size nobody could look up.
TEST(ResolveBookPath, NoMatchWithoutALibraryIsMissingWithUnknownSize) {
  const auto outcome = outcome_of(kShelf, "Neuromancer", "Frida Holm");
  EXPECT_EQ(std::get<KoboMissing>(outcome),
            (KoboMissing{"No match for: \"Neuromancer\" by Holm (predicted: Holm, Frida/Dune - Frida Holm.kepub.epub "
                         "not found → strict 6 books, 0 matched)\nCheck Calibre Kobo template or re-sync Kobo.",
                         "/mnt/onboard/Holm, Frida/Dune - Frida Holm.kepub.epub", -1}));
}

// ", x" has an empty surname, which would leave a gap after "by", so the message falls back to the
// author as given.
TEST(ResolveBookPath, AnAuthorWithoutSurnameIsShownWhole) {
  const auto outcome = outcome_of(kShelf, "Neuromancer", ", x");
  EXPECT_NE(std::get<KoboMissing>(outcome).message.find("\"Neuromancer\" by , x (predicted"), std::string::npos);
}

// Keys come out in alphabetical order, with "status" last in each kind. 9007199254740993 is 2^53 +
// 1, which a double cannot hold, so the size must stay an integer all the way to the text.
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
