// The predicted device path of a book and the clean-up of its parts.
#include <gtest/gtest.h>

#include <string>

#include "base/code_points.h"
#include "kobo/device_path.h"

namespace shelvix {
namespace {

struct PathCase {
  const char* name;
  const char* title;
  const char* author;
  const char* expected;
};

// As the open flow computes it from a request's one author text.
std::string predicted(const std::string& title, const std::string& author) {
  return predict_kobo_path(title, author_sort_form(author), author_display_form(author));
}

class PredictedPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(PredictedPath, FollowsTheLibraryNaming) {
  const PathCase& c = GetParam();
  EXPECT_EQ(predicted(c.title, c.author), c.expected);
}

const PathCase kPaths[] = {
    {"initials", "The Hobbit", "K. L. M. Arden", "/mnt/onboard/Arden, K. L. M/Hobbit, The - K. L. M. Arden.kepub.epub"},
    {"article_a", "A Game of Thrones", "Helen R. R. Marsh",
     "/mnt/onboard/Marsh, Helen R. R/Game of Thrones, A - Helen R. R. Marsh.kepub.epub"},
    {"sort_form_author", "Dune", "Holm, Frida", "/mnt/onboard/Holm, Frida/Dune - Frida Holm.kepub.epub"},
    {"accents", "Les Misérables", "Viktor Hale", "/mnt/onboard/Hale, Viktor/Les Miserables - Viktor Hale.kepub.epub"},
    {"apostrophe", "Ender's Game", "Owen Scott Carr",
     "/mnt/onboard/Carr, Owen Scott/Ender_s Game - Owen Scott Carr.kepub.epub"},
    {"unsafe_characters", "What If?: Serious Scientific Answers to Absurd Hypothetical Questions", "Rand Mullen",
     "/mnt/onboard/Mullen, Rand/What If__ Serious Scientific Answers to Absurd Hypothetical Questions - Rand "
     "Mullen.kepub.epub"},
    {"lower_case", "the road", "cora mccall", "/mnt/onboard/mccall, cora/road, The - cora mccall.kepub.epub"},
    {"long_title_loses_its_middle",
     "The Life and Strange Surprizing Adventures of Robinson Crusoe, of York, Mariner: Who Lived Eight and Twenty "
     "Years, All Alone in an Un-inhabited Island on the Coast of America",
     "Dana Fenwick",
     "/mnt/onboard/Fenwick, Dana/Life and Strange Surprizing Adventures of Robinson Crusoe, of York, All Alone in an "
     "Un-inhabited Island on the Coast of America, The - Dana Fenwick.kepub.epub"},
    {"nothing_at_all", "", "", "/mnt/onboard/Unknown/- .kepub.epub"},
    {"three_full_stops", "...", "Frida Holm", "/mnt/onboard/Holm, Frida/_ - Frida Holm.kepub.epub"},
    {"hostile_shell_text", "It's $(reboot) `id`; \"x\"\nrm -rf /", "Ann O'Hara",
     "/mnt/onboard/O_Hara, Ann/It_s $(reboot) `id`; _x__rm -rf _ - Ann O_Hara.kepub.epub"},
    {"control_characters", "Tab\there\x01", "Frida Holm", "/mnt/onboard/Holm, Frida/Tab_here_ - Frida Holm.kepub.epub"},
};

INSTANTIATE_TEST_SUITE_P(Examples, PredictedPath, ::testing::ValuesIn(kPaths),
                         [](const auto& info) { return std::string(info.param.name); });

// An empty folder name used to put the book in the device's root ("/mnt/onboard//...").
TEST(PredictedPath, ABookWithoutAuthorSortGoesToTheUnknownFolder) {
  for (const char* sort : {"", "  ", "."}) {
    EXPECT_EQ(predict_kobo_path("Title", sort, std::string("Unknown")), "/mnt/onboard/Unknown/Title - Unknown.kepub.epub")
        << '"' << sort << '"';
  }
}

TEST(PredictedPath, TheShortenedExampleIsExactly185Units) {
  const std::string path = predicted(kPaths[7].title, kPaths[7].author);
  EXPECT_EQ(utf16_length(to_code_points(path)), 185u);
}

// The part after "/mnt/onboard/" for a title of `n` times "x" by "A B": "B, A/" is 5 units,
// " - A B.kepub.epub" 17.
std::string relative_for(std::size_t n, const std::string& unit = "x") {
  std::string title;
  for (std::size_t i = 0; i < n; ++i) title += unit;
  return predicted(title, "A B").substr(13);
}

TEST(PredictedPath, LimitIs172Utf16UnitsAfterTheRoot) {
  EXPECT_EQ(utf16_length(to_code_points(relative_for(150))), 172u);  // exactly at the limit: kept whole
  EXPECT_EQ(relative_for(150), "B, A/" + std::string(150, 'x') + " - A B.kepub.epub");
  // One unit over: at least 10 characters go, taken from the middle (both halves kept equal).
  EXPECT_EQ(relative_for(151), "B, A/" + std::string(140, 'x') + " - A B.kepub.epub");
  // Far over: everything above 185 for the whole path is cut (here 200 + 22 + 13 - 185 = 50).
  EXPECT_EQ(relative_for(200), "B, A/" + std::string(150, 'x') + " - A B.kepub.epub");
}

TEST(PredictedPath, CharactersAboveTheBmpCountTwiceTowardsTheLimitButOnceInTheCut) {
  const std::string clef = "\xF0\x9D\x84\x9E";  // U+1D11E, two UTF-16 units
  // 75 clefs are 150 units: at the limit.
  std::string kept;
  for (int i = 0; i < 75; ++i) kept += clef;
  EXPECT_EQ(relative_for(75, clef), "B, A/" + kept + " - A B.kepub.epub");
  // 76 are 152 units: over by 2, so 10 characters (not units) go: 33 from each end remain.
  std::string cut;
  for (int i = 0; i < 66; ++i) cut += clef;
  const std::string shortened = relative_for(76, clef);
  EXPECT_EQ(shortened, "B, A/" + cut + " - A B.kepub.epub");
}

TEST(PredictedPath, AShortenedTitleIsCutAtWholeCharacters) {
  // Two-byte characters (ß passes the folding unchanged): a cut by bytes would split them.
  const std::string sz = "\xC3\x9F";
  const std::string path = relative_for(151, sz);
  std::string expected;
  for (int i = 0; i < 140; ++i) expected += sz;
  EXPECT_EQ(path, "B, A/" + expected + " - A B.kepub.epub");
}

TEST(PredictedPath, OddKeepLosesOneMoreAndAKeepOfOneKeepsTheFirstCharacter) {
  // An author folder that puts the path 5 and 7 units over: the cut is then 10.
  const std::string author(150, 'q');
  const std::string p = predict_kobo_path("abcdefghijk", author, std::string("Z"));
  EXPECT_EQ(p, "/mnt/onboard/" + author + "/a - Z.kepub.epub");
  // keep = 13 - 10 = 3, half = 1: first and last character.
  EXPECT_EQ(predict_kobo_path("abcdefghijklm", author, std::string("Z")), "/mnt/onboard/" + author + "/am - Z.kepub.epub");
}

// A 300-character author folder made the device's mkdir fail: the folder is cut to the limit
// at whole characters; the title then stays whole and the path long.
TEST(PredictedPath, ALongAuthorFolderIsCutToTheLimit) {
  EXPECT_EQ(predict_kobo_path("Short", std::string(300, 'q'), std::string("Z")),
            "/mnt/onboard/" + std::string(172, 'q') + "/Short - Z.kepub.epub");
  // A character above U+FFFF counts two units and is never split.
  const std::string wide = "\xF0\x9F\x93\x9A";  // U+1F4DA
  std::string author = "q";
  for (int i = 0; i < 100; ++i) author += wide;
  std::string kept = "q";
  for (int i = 0; i < 85; ++i) kept += wide;
  EXPECT_EQ(predict_kobo_path("Short", author, std::string("Z")), "/mnt/onboard/" + kept + "/Short - Z.kepub.epub");
  // A cut that ends in a space leaves no space at the folder's end.
  EXPECT_EQ(predict_kobo_path("Short", std::string(171, 'q') + " rest", std::string("Z")),
            "/mnt/onboard/" + std::string(171, 'q') + "/Short - Z.kepub.epub");
}

TEST(PredictedPath, InvalidUtf8FromALibraryIsReplacedNotCut) {
  const std::string p = predict_kobo_path("Bad \xFF title", "Holm, Frida");
  EXPECT_EQ(p, "/mnt/onboard/Holm, Frida/Bad \xEF\xBF\xBD title - Frida Holm.kepub.epub");
}

struct TextCase {
  const char* name;
  std::string (*function)(std::string_view);
  std::string input;
  std::string expected;
};

class PathParts : public ::testing::TestWithParam<TextCase> {};

TEST_P(PathParts, Rule) {
  const TextCase& c = GetParam();
  EXPECT_EQ(c.function(c.input), c.expected);
}

const TextCase kParts[] = {
    {"sort_title_alone", title_sort_form, "The", "The"},
    {"sort_title_not_an_article", title_sort_form, "Anthem; Theory", "Anthem; Theory"},
    {"sort_title_capitals", title_sort_form, "THE END", "END, The"},
    {"sort_title_two_spaces", title_sort_form, "The  Hobbit", "Hobbit, The"},
    {"sort_title_a", title_sort_form, "A  b", "b, A"},
    {"sort_title_an", title_sort_form, " an apple ", "apple, An"},
    {"sort_title_non_ascii", title_sort_form, " \xC3\x89t\xC3\xA9 ", "\xC3\x89t\xC3\xA9"},
    {"sort_title_japanese", title_sort_form, "\xE5\x90\xBE\xE8\xBC\xA9", "\xE5\x90\xBE\xE8\xBC\xA9"},
    {"sort_title_tab_is_not_the_space", title_sort_form, "The\tHobbit", "The\tHobbit"},
    {"clean_one_stop", sanitize_kobo_name, ".", ""},
    {"clean_two_stops", sanitize_kobo_name, "..", "_"},
    {"clean_three_stops", sanitize_kobo_name, "...", "_"},
    {"clean_hidden", sanitize_kobo_name, ".hidden", "_hidden"},
    {"clean_trailing_stop", sanitize_kobo_name, "abc.", "abc"},
    {"clean_two_trailing_stops", sanitize_kobo_name, "abc..", "abc_"},
    {"clean_pair_before_last_stop", sanitize_kobo_name, "a..b", "a..b"},
    {"clean_pair_in_stem", sanitize_kobo_name, "a..b.c", "a_b.c"},
    {"clean_plus", sanitize_kobo_name, "Mind + Body", "Mind _ Body"},
    {"clean_tab", sanitize_kobo_name, "two\twords", "two_words"},
    {"clean_spaces", sanitize_kobo_name, "  Many   spaces  ", "Many spaces"},
    {"clean_unicode_spaces", sanitize_kobo_name, "a\xC2\xA0\xE3\x80\x80" "b", "a b"},
    {"clean_space_before_final_stop", sanitize_kobo_name, "ab .", "ab_"},
    {"clean_all_unsafe", sanitize_kobo_name, "\"*+/:<>?\\|", "__________"},
    {"clean_del_and_c1_pass", sanitize_kobo_name, "a\x7F\xC2\x80" "b", "a\x7F\xC2\x80" "b"},
    {"fold_french", fold_accents, "\xC3\x87" "a va d\xC3\xA9j\xC3\xA0 vu", "Ca va deja vu"},
    {"fold_oe", fold_accents, "\xC5\x93uvre; \xC5\x92uvre; Stra\xC3\x9F" "e", "euvre; \xC5\x92uvre; Stra\xC3\x9F" "e"},
    {"fold_table_edges", fold_accents, "\xC3\x80\xC3\x85\xC3\x86\xC3\x90\xC3\x97\xC3\x98\xC3\x9D\xC3\xBD\xC3\xBF\xC3\xBE",
     "AA\xC3\x86\xC3\x90\xC3\x97\xC3\x98\xC3\x9Dyy\xC3\xBE"},
    {"unsafe_controls", replace_unsafe_chars, std::string("a\0b\x1F" "c", 5), "a_b_c"},
    {"author_sort_one_word", author_sort_form, "Anonymous", "Anonymous"},
    {"author_sort_one_word_spaced", author_sort_form, "  Anonymous  ", "Anonymous"},
    {"author_sort_with_comma", author_sort_form, "Arden, K. L. M.", "Arden, K. L. M."},
    {"author_sort_three_words", author_sort_form, "Owen  Scott Carr", "Carr, Owen Scott"},
    {"author_sort_empty", author_sort_form, "   ", ""},
    {"author_display_suffix", author_display_form, "Smith, John, Jr.", "John, Jr. Smith"},
    {"author_display_trailing_comma", author_display_form, "Arden,", " Arden"},
    {"author_display_no_comma", author_display_form, "  Anonymous  ", "  Anonymous  "},
};

INSTANTIATE_TEST_SUITE_P(Rules, PathParts, ::testing::ValuesIn(kParts),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace shelvix
