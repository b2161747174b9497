#include <gtest/gtest.h>

#include "db/text.h"

namespace shelvix {
namespace {

struct HtmlCase {
  const char* name;
  const char* html;
  const char* text;
};

TEST(StripHtml, DropsTagsThenDecodesSixEntitiesAndTrims) {
  const HtmlCase cases[] = {
      {"entity_in_tag", "<p>Tom &amp; Jerry</p>", "Tom & Jerry"},
      {"amp_first_decodes_twice", "&amp;lt;b&amp;gt;", "<b>"},
      {"nbsp_becomes_blank_then_trimmed", "&nbsp;Hello&nbsp;", "Hello"},
      {"lone_less_than_stays", "a < b", "a < b"},
      {"empty_tag_is_no_tag", "a <> b", "a <> b"},
      {"self_closing", "x <br/>y", "x \ny"},
      {"all_six", "&quot;q&quot; &#39;s&#39; &lt;&gt;", "\"q\" 's' <>"},
      {"other_entities_stay", "&eacute;&#233;", "&eacute;&#233;"},
      {"tag_across_lines", "<p\nclass=\"x\">para</p>", "para"},
      {"unicode_space_trimmed", "\xE2\x80\x83\xC2\xA0 text \xE3\x80\x80\n", "text"},
      {"only_tags", "<div><br></div>", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_html(c.html), c.text) << c.name;
}

// Each paragraph, line and list item on a line of its own, so that "after.</p><p>Glass Road"
// does not run together; markup written as entities stays text, and other tags join as before.
TEST(StripHtml, EndsOfBlocksBecomeLineBreaks) {
  const HtmlCase cases[] = {
      {"paragraphs", "<div><p>A tale &amp; what came after.</p><p class=\"d\">Glass Road</p></div>",
       "A tale & what came after.\nGlass Road"},
      {"every_form_of_br", "a<br>b<BR>c<br/>d<br />e<br clear=\"all\">f", "a\nb\nc\nd\ne\nf"},
      {"div_li_and_headings", "<h1>T</h1><ul><li>one</li><li>two</li></ul><div>x</div><H6 >y</H6 >z",
       "T\none\ntwo\nx\ny\nz"},
      {"html_source_lines_stay", "<p>one</p>\n<p>two</p>", "one\n\ntwo"},
      {"other_tags_join", "<b>bold</b><span>x</span></pre>y</td>z<brx>w", "boldxyzw"},
      {"escaped_markup_is_text", "&lt;/p&gt;x&lt;br&gt;", "</p>x<br>"},
      {"trailing_breaks_trimmed", "<p>only</p><br>", "only"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_html(c.html), c.text) << c.name;
}

// A regex engine that recurses per character overflows the stack here.
TEST(StripHtml, HandlesATagOfMillionsOfCharacters) {
  std::string html = "before <" + std::string(4 << 20, 'a') + "> after";
  EXPECT_EQ(strip_html(html), "before  after");
  std::string open = "keep <" + std::string(4 << 20, 'b');
  EXPECT_EQ(strip_html(open), open);
}

TEST(TrimWhiteSpace, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_white_space(" \t\n Fantasy \xE2\x80\xA8"), "Fantasy");
  EXPECT_EQ(trim_white_space("\xE2\x80\x8B" "zero-width\xE2\x80\x8B"), "\xE2\x80\x8B" "zero-width\xE2\x80\x8B");
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_EQ(trim_white_space("in ner"), "in ner");
}

}  // namespace
}  // namespace shelvix
