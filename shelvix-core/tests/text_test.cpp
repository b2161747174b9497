#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "db/text.h"

namespace shelvix {
namespace {

struct HtmlCase {
  const char* name;
  const char* html;
  const char* text;
};

void expect_stripped(std::initializer_list<HtmlCase> cases) {
  for (const auto& c : cases) EXPECT_EQ(strip_html(c.html), c.text) << c.name;
}

TEST(StripHtml, DropsTagsThenDecodesEntitiesAndTrims) {
  expect_stripped({
      {"entity_in_tag", "<p>Tom &amp; Jerry</p>", "Tom & Jerry"},
      {"nbsp_trimmed", "&nbsp;Hello&nbsp;", "Hello"},
      {"lone_less_than_stays", "a < b", "a < b"},
      {"empty_tag_is_no_tag", "a <> b", "a <> b"},
      {"self_closing", "x <br/>y", "x \ny"},
      {"markup_entities", "&quot;q&quot; &#39;s&#39; &apos;a&apos; &lt;&gt;", "\"q\" 's' 'a' <>"},
      {"tag_across_lines", "<p\nclass=\"x\">para</p>", "para"},
      {"unicode_space_trimmed", "\xE2\x80\x83\xC2\xA0 text \xE3\x80\x80\n", "text"},
      {"only_tags", "<div><br></div>", ""},
  });
}

// Every entity is decoded once, as a browser shows it: "&amp;lt;" is the text "&lt;", not "<".
TEST(StripHtml, DecodesEveryEntityOnce) {
  expect_stripped({
      {"named", "Caf&eacute; &mdash; &Eacute;mile&hellip; &euro;5 &rsquo;", "Caf\u00e9 \u2014 \u00c9mile\u2026 \u20ac5 \u2019"},
      {"decimal", "&#233;&#8212;&#0065;", "\u00e9\u2014A"},
      {"hexadecimal", "&#x263A;&#X263a;&#x1F600;", "\u263a\u263a\U0001F600"},
      {"escaped_entity_decoded_once", "&amp;lt;b&amp;gt; &amp;amp; &amp;#233;", "&lt;b&gt; &amp; &#233;"},
      {"nbsp_is_a_no_break_space", "a&nbsp;b", "a\u00a0b"},
      {"names_keep_their_case", "&EACUTE; &Eacute;", "&EACUTE; \u00c9"},
      {"unknown_names_stay", "&bogus; &; &#; &#x; &#xZZ; &#-5;", "&bogus; &; &#; &#x; &#xZZ; &#-5;"},
      {"ampersands_that_are_text", "AT&T & R&D; a&&b", "AT&T & R&D; a&&b"},
      {"nul_surrogate_and_too_large_are_replaced", "&#0;|&#xD800;|&#xDFFF;|&#x110000;|&#99999999999999999999;",
       "\ufffd|\ufffd|\ufffd|\ufffd|\ufffd"},
      {"largest_code_point", "&#x10FFFF;", "\U0010FFFF"},
      // Text that came from Windows: 128 to 159 are windows-1252's, but for the five it leaves out.
      {"windows_1252_range", "&#146;s &#147;q&#148; &#128;&#x9F;&#150;&#151;&#153;", "\u2019s \u201cq\u201d \u20ac\u0178\u2013\u2014\u2122"},
      {"windows_1252_gaps_stay", "&#129;&#141;&#143;&#144;&#157;", "\u0081\u008d\u008f\u0090\u009d"},
      {"c1_neighbours_unchanged", "&#127;x&#160;y", "\u007fx\u00a0y"},
      {"decoded_markup_is_not_stripped", "&lt;p&gt;x&lt;/p&gt;", "<p>x</p>"},
      {"decoded_blank_trimmed", "&#32;x&#x20;", "x"},
  });
}

// What a script or a style holds is not text, in any letter case and also when the element is
// never closed; its name must stand whole.
TEST(StripHtml, DropsWhatScriptsAndStylesHold) {
  expect_stripped({
      {"script", "<p>a</p><script>if (x < y) alert('&amp;');</script>b", "a\nb"},
      {"style", "x<style type=\"text/css\">p { color: red }</style>y", "xy"},
      {"any_case_and_lines", "x<SCRIPT\nsrc=\"a.js\">1\n2</Script >y<STYLE>s</sTyLe>z", "xyz"},
      {"each_element_on_its_own", "a<script>1</script>b<script>2</script>c", "abc"},
      {"unclosed_holds_the_rest", "kept<script>var lost = 1;", "kept"},
      {"other_names_are_plain_tags", "a<scripture>b</scripture>c<styles>d", "abcd"},
      {"escaped_script_is_text", "&lt;script&gt;x&lt;/script&gt;", "<script>x</script>"},
  });
}

// Each paragraph, line and list item on a line of its own, so that "after.</p><p>Glass Road"
// does not run together; markup written as entities stays text, and other tags join as before.
TEST(StripHtml, EndsOfBlocksBecomeLineBreaks) {
  expect_stripped({
      {"paragraphs", "<div><p>A tale &amp; what came after.</p><p class=\"d\">Glass Road</p></div>",
       "A tale & what came after.\nGlass Road"},
      {"every_form_of_br", "a<br>b<BR>c<br/>d<br />e<br clear=\"all\">f", "a\nb\nc\nd\ne\nf"},
      {"div_li_and_headings", "<h1>T</h1><ul><li>one</li><li>two</li></ul><div>x</div><H6 >y</H6 >z",
       "T\none\ntwo\nx\ny\nz"},
      {"html_source_lines_stay", "<p>one</p>\n<p>two</p>", "one\n\ntwo"},
      {"other_tags_join", "<b>bold</b><span>x</span></pre>y</td>z<brx>w", "boldxyzw"},
      {"escaped_markup_is_text", "&lt;/p&gt;x&lt;br&gt;", "</p>x<br>"},
      {"trailing_breaks_trimmed", "<p>only</p><br>", "only"},
  });
}

// A regex engine that recurses per character overflows the stack here.
TEST(StripHtml, HandlesTextsOfMillionsOfCharacters) {
  std::string html = "before <" + std::string(4 << 20, 'a') + "> after";
  EXPECT_EQ(strip_html(html), "before  after");
  std::string open = "keep <" + std::string(4 << 20, 'b');
  EXPECT_EQ(strip_html(open), open);
  // One pass over the text, however many entities and would-be entities it holds.
  std::string entities;
  for (int i = 0; i < 1 << 18; ++i) entities += "&amp;lt;&#233;&bogus&";
  std::string decoded;
  for (int i = 0; i < 1 << 18; ++i) decoded += "&lt;\u00e9&bogus&";
  EXPECT_EQ(strip_html(entities), decoded);
  const std::string scripts = "x" + std::string(1 << 20, '<') + "<script>" + std::string(1 << 20, 's');
  EXPECT_EQ(strip_html(scripts), "x" + std::string(1 << 20, '<'));
}

TEST(TrimWhiteSpace, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_white_space(" \t\n Fantasy \xE2\x80\xA8"), "Fantasy");
  EXPECT_EQ(trim_white_space("\xE2\x80\x8B" "zero-width\xE2\x80\x8B"), "\xE2\x80\x8B" "zero-width\xE2\x80\x8B");
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_EQ(trim_white_space("in ner"), "in ner");
}

}  // namespace
}  // namespace shelvix
