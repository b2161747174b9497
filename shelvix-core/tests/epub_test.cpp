/*
 * Tests the extraction of a cover image from an EPUB, first in parts and then on whole archives
 * built in memory. The way to the image is a chain: META-INF/container.xml names the package
 * document, its manifest names the image, and the image is looked up beside that document. A break
 * anywhere in the chain has to end in an empty result and not in an error. The last tests hold the
 * reader to its limits on entry size and entry count, whatever the archive says about itself.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/mman.h>
#include <unistd.h>

#include "base/unique_fd.h"
#include "epub/epub_cover.h"
#include "epub_builder.h"

namespace shelvix {
namespace {

using testing::CoverForm;
using testing::epub_bytes;
using testing::EpubOptions;
using testing::zip_archive;
using testing::ZipEntry;
using testing::ZipMethod;

// The bytes as an open regular file that lives only in memory.
UniqueFd fd_of(const std::string& bytes) {
  // memfd_create gives a real descriptor without a file on disk. After the write its offset stands
  // at the end, so the code under test cannot count on starting at byte zero.
  UniqueFd fd(::memfd_create("epub", MFD_CLOEXEC));
  EXPECT_TRUE(fd);
  EXPECT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  return fd;
}

// The temporary UniqueFd lives until the end of the full expression, so the descriptor stays open
// during the call and is closed right after it.
std::optional<std::string> cover_of(const std::string& archive) { return extract_epub_cover(fd_of(archive).get()); }

const std::string kImage = std::string("\xFF\xD8\xFF\xE0", 4) + "not really a picture, but the reader does not care";

// The order of the attributes matters to the strategies: id comes before href here, and extra,
// often the properties attribute, comes after both. Rows that need another order write the tag by
// hand.
std::string manifest_item(const std::string& id, const std::string& href, const std::string& extra = "") {
  return "<item id=\"" + id + "\" href=\"" + href + "\" media-type=\"image/jpeg\"" + extra + "/>\n";
}

// ---- the package-document strategies, one table ----

struct OpfCase {
  const char* name;
  std::string opf;
  std::optional<std::string> href;
};

class CoverHref : public ::testing::TestWithParam<OpfCase> {};

TEST_P(CoverHref, FollowsTheStrategiesInOrder) {
  const std::string& opf = GetParam().opf;
  EXPECT_EQ(find_cover_href(opf, manifest_hrefs(opf)), GetParam().href);
}

// The strategies run in order: the cover meta, the cover-image property, then "cover" in an id or
// href. Once one of the first two names an id, the search ends there, even if the manifest lacks
// that id; only a pattern that does not match passes on to the next. Items with id before href win
// over the reverse order, so "first.jpg" beats "late.jpg", which stands earlier in the text. In
// the last row, a match running across two tags would wrongly join id "a" with cover.jpg.
INSTANTIATE_TEST_SUITE_P(
    Opf, CoverHref,
    ::testing::Values(
        OpfCase{"meta_cover_names_an_item", "<meta name=\"cover\" content=\"c1\"/>" + manifest_item("c1", "img/a.jpg"),
                "img/a.jpg"},
        OpfCase{"meta_cover_id_is_trimmed_of_unicode_space",
                "<meta name=\"cover\" content=\" \xC2\xA0" "c1\xE3\x80\x80\t\"/>" + manifest_item("c1", "a.jpg"), "a.jpg"},
        OpfCase{"meta_cover_with_an_unknown_id_ends_the_search",
                "<meta name=\"cover\" content=\"missing\"/>" + manifest_item("img", "cover.jpg", " properties=\"cover-image\""),
                std::nullopt},
        OpfCase{"meta_written_content_first_is_not_seen",
                "<meta content=\"c1\" name=\"cover\"/>" + manifest_item("c1", "pic.jpg"), std::nullopt},
        OpfCase{"meta_spanning_lines", "<meta\n name=\"cover\"\n content=\"c1\"/>" + manifest_item("c1", "p.jpg"), "p.jpg"},
        OpfCase{"cover_image_property", manifest_item("x", "pic.jpg") + manifest_item("img7", "p7.jpg", " properties=\"cover-image\""),
                "p7.jpg"},
        OpfCase{"cover_image_property_before_the_id_falls_through_to_names",
                "<item properties=\"cover-image\" id=\"img7\" href=\"p7.jpg\"/>" + manifest_item("x", "the-cover.png"),
                "the-cover.png"},
        OpfCase{"cover_image_property_with_an_unknown_id_ends_the_search",
                "<item id=\"ghost\" properties=\"cover-image\"/>" + manifest_item("cover", "cover.jpg"), std::nullopt},
        OpfCase{"name_in_capitals", manifest_item("i1", "text/ch1.xhtml") + manifest_item("i2", "Images/COVER.JPG"),
                "Images/COVER.JPG"},
        OpfCase{"name_in_the_id", manifest_item("CoverPic", "images/p.jpg"), "images/p.jpg"},
        OpfCase{"href_written_before_id", "<meta name=\"cover\" content=\"c1\"/><item href=\"b.jpg\" id=\"c1\"/>", "b.jpg"},
        OpfCase{"first_href_of_an_id_stays",
                "<meta name=\"cover\" content=\"c1\"/><item href=\"late.jpg\" id=\"c1\"/>" + manifest_item("c1", "first.jpg") +
                    manifest_item("c1", "second.jpg"),
                "first.jpg"},
        OpfCase{"nothing_names_a_cover", manifest_item("i1", "text/ch1.xhtml") + manifest_item("i2", "images/pic.jpg"),
                std::nullopt},
        OpfCase{"empty_manifest", "<package><meta name=\"title\" content=\"x\"/></package>", std::nullopt},
        OpfCase{"attribute_values_do_not_cross_tags", "<item id=\"a\"/><item href=\"cover.jpg\"/>", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OpfFolder, IsTheTextBeforeTheLastSlashUnlessThatSlashComesFirst) {
  EXPECT_EQ(opf_folder("OEBPS/content.opf"), "OEBPS");
  EXPECT_EQ(opf_folder("a/b/content.opf"), "a/b");
  EXPECT_EQ(opf_folder("content.opf"), "");
  // A slash in first position counts as no folder, so "/content.opf" gives the same as
  // "content.opf". In "/a/content.opf" the last slash comes later, and the leading one is kept.
  EXPECT_EQ(opf_folder("/content.opf"), "");
  EXPECT_EQ(opf_folder("/a/content.opf"), "/a");
}

TEST(FirstCaptureTrimmed, GivesNothingWithoutAMatchAndTheTrimmedGroupOtherwise) {
  const RE2 p(R"re(id="([^"]+)")re");
  EXPECT_EQ(first_capture_trimmed(p, "no id here"), std::nullopt);
  EXPECT_EQ(first_capture_trimmed(p, "id=\"  two words \" id=\"second\""), "two words");
  // A group of blanks is still a match and gives an empty string, which callers can tell from the
  // missing match above.
  EXPECT_EQ(first_capture_trimmed(p, "id=\" \""), "");
}

// ---- whole archives ----

std::string container_for(const std::string& opf_path) {
  return "<container><rootfiles><rootfile full-path=\"" + opf_path + "\"/></rootfiles></container>";
}

// Package document for archives that keep everything at the root: the meta names item "c", which
// leads to the entry "cover.jpg".
const std::string kMetaOpf = "<meta name=\"cover\" content=\"c\"/>" + manifest_item("c", "cover.jpg");

struct MethodCase {
  const char* name;
  ZipMethod method;
  bool data_descriptor;
};

class EveryMethod : public ::testing::TestWithParam<MethodCase> {};

TEST_P(EveryMethod, ReadsEveryEntryOfAnArchiveWrittenWithIt) {
  // The long run of one letter gives the compressors something to shrink, so the stored size
  // really differs from the original one.
  const std::string cover = kImage + std::string(5000, 'x');
  std::vector<ZipEntry> entries{{"META-INF/container.xml", container_for("content.opf")},
                                {"content.opf", kMetaOpf},
                                {"cover.jpg", cover}};
  // The setting goes to the container and the package document too, so the method has to work
  // three times before the cover comes out.
  for (auto& e : entries) {
    e.method = GetParam().method;
    e.data_descriptor = GetParam().data_descriptor;
  }
  EXPECT_EQ(cover_of(zip_archive(entries)), cover);
  // Spoils the last entry, the cover, and leaves the other two intact, so the failure comes from
  // checking the image itself.
  entries.back().bad_crc = true;
  EXPECT_EQ(cover_of(zip_archive(entries)), std::nullopt) << "a CRC mismatch";
}

// With a data descriptor the sizes and the checksum follow the data instead of standing in the
// local header. The five compressing methods run both ways, Store only without.
INSTANTIATE_TEST_SUITE_P(
    Zip, EveryMethod,
    ::testing::Values(MethodCase{"store", ZipMethod::Store, false}, MethodCase{"deflate", ZipMethod::Deflate, false},
                      MethodCase{"bzip2", ZipMethod::Bzip2, false}, MethodCase{"lzma", ZipMethod::Lzma, false},
                      MethodCase{"xz", ZipMethod::Xz, false}, MethodCase{"zstd", ZipMethod::Zstd, false},
                      MethodCase{"deflate_data_descriptor", ZipMethod::Deflate, true},
                      MethodCase{"bzip2_data_descriptor", ZipMethod::Bzip2, true},
                      MethodCase{"lzma_data_descriptor", ZipMethod::Lzma, true},
                      MethodCase{"xz_data_descriptor", ZipMethod::Xz, true},
                      MethodCase{"zstd_data_descriptor", ZipMethod::Zstd, true}),
    [](const auto& info) { return std::string(info.param.name); });

// One layout of an EPUB: how the package marks its cover, where the package lies, and the href,
// which is relative to the folder of the package.
struct FormCase {
  const char* name;
  CoverForm form;
  std::string opf_path;
  std::string cover_href;
  bool found;
};

class EpubForms : public ::testing::TestWithParam<FormCase> {};

TEST_P(EpubForms, FindTheCoverBesideThePackageDocument) {
  EpubOptions o;
  o.cover = kImage;
  o.cover_form = GetParam().form;
  o.opf_path = GetParam().opf_path;
  o.cover_href = GetParam().cover_href;
  EXPECT_EQ(cover_of(epub_bytes(o)), GetParam().found ? std::optional(kImage) : std::nullopt);
}

// With NameOnly the href has to contain "cover" in some letter case, so "img/Cover.png" is found
// and "img/front.png" is not. The None row fails although its href does contain the word.
INSTANTIATE_TEST_SUITE_P(
    Epub, EpubForms,
    ::testing::Values(FormCase{"meta_in_a_folder", CoverForm::Meta, "OEBPS/content.opf", "images/cover.jpg", true},
                      FormCase{"meta_at_the_root", CoverForm::Meta, "content.opf", "cover.jpg", true},
                      FormCase{"meta_two_folders_down", CoverForm::Meta, "a/b/package.opf", "i/x.jpg", true},
                      FormCase{"property", CoverForm::Property, "OPS/package.opf", "img/front.png", true},
                      FormCase{"name_only", CoverForm::NameOnly, "OPS/package.opf", "img/Cover.png", true},
                      FormCase{"name_without_cover", CoverForm::NameOnly, "OPS/package.opf", "img/front.png", false},
                      FormCase{"no_form_at_all", CoverForm::None, "OPS/package.opf", "img/cover.png", false},
                      FormCase{"non_ascii_name", CoverForm::Meta, "OEBPS/content.opf", "obr\xC3\xA1zky/ob\xC3\xA1lka.jpg", true},
                      FormCase{"space_in_name", CoverForm::Meta, "OEBPS/content.opf", "front cover.jpg", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Epub, UsesTheHrefAsWrittenWithoutDecodingOrResolvingIt) {
  // Joined to the folder, the href becomes "a/../x.jpg" and is looked up as it stands. The entry
  // "x.jpg", where a path resolver would arrive, is not found.
  const std::string up = "<meta name=\"cover\" content=\"c\"/>" + manifest_item("c", "../x.jpg");
  EXPECT_EQ(cover_of(zip_archive({{"META-INF/container.xml", container_for("a/content.opf")},
                                  {"a/content.opf", up},
                                  {"x.jpg", kImage}})),
            std::nullopt);
  const std::string opf = "<meta name=\"cover\" content=\"c\"/>" + manifest_item("c", "my%20cover.jpg");
  EXPECT_EQ(cover_of(zip_archive({{"META-INF/container.xml", container_for("content.opf")},
                                  {"content.opf", opf},
                                  {"my cover.jpg", kImage}})),
            std::nullopt);
  // The same package as before, but the entry name now holds the three characters %20 literally,
  // so the undecoded href matches.
  EXPECT_EQ(cover_of(zip_archive({{"META-INF/container.xml", container_for("content.opf")},
                                  {"content.opf", opf},
                                  {"my%20cover.jpg", kImage}})),
            kImage);
}

TEST(Epub, TheFirstFullPathOfTheContainerWins) {
  // The first full-path stands in an element other than rootfile and still wins, since the search
  // goes by the attribute and not by the element name.
  const std::string container = "<x full-path=\"first.opf\"/><rootfile full-path=\"second.opf\"/>";
  const auto archive = zip_archive({{"META-INF/container.xml", container},
                                    {"first.opf", kMetaOpf},
                                    {"second.opf", "<meta name=\"cover\" content=\"c\"/>" + manifest_item("c", "other.jpg")},
                                    {"cover.jpg", kImage},
                                    {"other.jpg", "other"}});
  // Checks the middle step as well as the result: both packages lead to an existing image, so the
  // bytes below show which one was followed.
  EXPECT_EQ(container_opf_path(fd_of(archive).get()), "first.opf");
  EXPECT_EQ(cover_of(archive), kImage);
}

TEST(Epub, EntryNamesMatchExactly) {
  // The package asks for "cover.jpg" while the archive has "Cover.jpg". Reading the entry by its
  // exact name shows that it is there and intact.
  const auto archive = zip_archive({{"META-INF/container.xml", container_for("content.opf")},
                                    {"content.opf", kMetaOpf},
                                    {"Cover.jpg", kImage}});
  EXPECT_EQ(cover_of(archive), std::nullopt);
  EXPECT_EQ(epub_entry_bytes(fd_of(archive).get(), "Cover.jpg"), kImage);
  EXPECT_EQ(epub_entry_bytes(fd_of(archive).get(), "meta-inf/container.xml"), std::nullopt);
}

struct BrokenCase {
  const char* name;
  std::string bytes;
};

class BrokenArchive : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenArchive, HasNoCover) { EXPECT_EQ(cover_of(GetParam().bytes), std::nullopt); }

std::string good_epub() {
  EpubOptions o;
  o.cover = kImage;
  return epub_bytes(o);
}

// The bare end record is 22 bytes, the 4-byte signature and 18 zero bytes, and so describes an
// archive without entries. Cutting a file in half loses the central directory, which stands at the
// end of a ZIP. The last row swaps the final ten bytes for ten others, so the length stays the
// same and only the tail is damaged. The rows in between are readable archives with one link of
// the chain missing.
INSTANTIATE_TEST_SUITE_P(
    Bad, BrokenArchive,
    ::testing::Values(
        BrokenCase{"empty_file", ""}, BrokenCase{"not_a_zip", std::string(4000, 'x')},
        BrokenCase{"just_an_end_record", std::string("PK\5\6", 4) + std::string(18, '\0')},
        BrokenCase{"cut_in_half", good_epub().substr(0, good_epub().size() / 2)},
        BrokenCase{"no_container", zip_archive({{"content.opf", kMetaOpf}, {"cover.jpg", kImage}})},
        BrokenCase{"container_without_full_path", zip_archive({{"META-INF/container.xml", "<container/>"},
                                                               {"content.opf", kMetaOpf},
                                                               {"cover.jpg", kImage}})},
        BrokenCase{"container_names_a_missing_package",
                   zip_archive({{"META-INF/container.xml", container_for("gone.opf")}, {"cover.jpg", kImage}})},
        BrokenCase{"package_names_a_missing_image",
                   zip_archive({{"META-INF/container.xml", container_for("content.opf")}, {"content.opf", kMetaOpf}})},
        BrokenCase{"garbage_after_the_central_directory", good_epub().substr(0, good_epub().size() - 10) + "garbage!!!"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- what one archive may cost ----

std::vector<ZipEntry> epub_with_cover(std::string cover, ZipMethod method) {
  // The cover goes last, so that tests can reach it with back() and change its header fields.
  return {{"META-INF/container.xml", container_for("content.opf")}, {"content.opf", kMetaOpf}, {"cover.jpg", std::move(cover), method}};
}

TEST(EpubLimits, AnEntryAtTheLimitIsReadAndOneByteMoreIsNot) {
  // Zero bytes deflate to a small fraction of their size, so the archive itself stays small and
  // the limit is met by the unpacked data alone.
  auto at_limit = epub_with_cover(std::string(kMaxEntryBytes, '\0'), ZipMethod::Deflate);
  EXPECT_EQ(cover_of(zip_archive(at_limit)).value_or("").size(), kMaxEntryBytes);
  auto over = epub_with_cover(std::string(kMaxEntryBytes + 1, '\0'), ZipMethod::Deflate);
  EXPECT_EQ(cover_of(zip_archive(over)), std::nullopt);
}

TEST(EpubLimits, AZipBombThatUnderstatesItsSizeIsCutOffAtTheLimit) {
  auto bomb = epub_with_cover(std::string(kMaxEntryBytes + 1, '\0'), ZipMethod::Deflate);
  // The header promises 1000 bytes while the data unpacks to one more than the limit. A check of
  // the declared size would pass, so the reader has to count the bytes as they come out.
  bomb.back().declared_size = 1000;
  EXPECT_EQ(cover_of(zip_archive(bomb)), std::nullopt);
  // Repeats the check with a data descriptor, where the local header does not give the size in
  // advance.
  bomb.back().data_descriptor = true;
  EXPECT_EQ(cover_of(zip_archive(bomb)), std::nullopt);
}

TEST(EpubLimits, AnArchiveWithMoreEntriesThanTheLimitIsRefused) {
  // Starts from the three entries of a working EPUB and adds empty ones up to one more than the
  // limit, so the number of entries is the sole reason for refusal.
  auto entries = epub_with_cover(kImage, ZipMethod::Store);
  while (entries.size() <= kMaxArchiveEntries) entries.emplace_back(std::to_string(entries.size()), "", ZipMethod::Store);
  const auto archive = zip_archive(entries);
  EXPECT_EQ(zip_entry_count(fd_of(archive).get(), kMaxArchiveEntries), kMaxArchiveEntries + 1);
  EXPECT_EQ(cover_of(archive), std::nullopt);
}

TEST(ZipEntryCount, WalksTheRecordsWhateverTheEndRecordClaims) {
  std::vector<ZipEntry> entries;
  for (int i = 0; i < 10; ++i) entries.emplace_back("e" + std::to_string(i), "data");
  std::string archive = zip_archive(entries);
  EXPECT_EQ(zip_entry_count(fd_of(archive).get(), 100), 10u);
  // The second argument lets the count stop early. With ten entries and a limit of 5, any number
  // above 5 is a valid answer, so the test does not ask for an exact one.
  EXPECT_GT(zip_entry_count(fd_of(archive).get(), 5).value_or(0), 5u);
  // An end record that claims 3 entries.
  archive[archive.size() - 14] = 3;
  // The end record is the last 22 bytes here, and the entry counts for this disk and for the whole
  // archive are 16-bit numbers that start 14 and 12 bytes before the end. Setting both low bytes
  // to 3 makes the record claim too few, and the walk still finds 10.
  archive[archive.size() - 12] = 3;
  EXPECT_EQ(zip_entry_count(fd_of(archive).get(), 100), 10u);
  // One that claims 60,000.
  archive[archive.size() - 14] = archive[archive.size() - 12] = '\x60';
  // The numbers are little-endian: low byte 0x60 and high byte 0xEA give 0xEA60, which is 60000. A
  // claim already over the limit of 100 is returned as it is, though the archive holds ten
  // entries.
  archive[archive.size() - 13] = archive[archive.size() - 11] = '\xEA';
  EXPECT_EQ(zip_entry_count(fd_of(archive).get(), 100), 60000u);
  EXPECT_EQ(zip_entry_count(fd_of("not a zip at all, no end record").get(), 100), std::nullopt);
}

TEST(ZipEntryCount, ReadsTheZip64EndRecordOfLargeArchives) {
  std::vector<ZipEntry> entries;
  // 70000 is more than the 65535 a 16-bit count can hold, so the true number stands in the Zip64
  // record alone.
  for (int i = 0; i < 70000; ++i) entries.emplace_back(std::to_string(i), "", ZipMethod::Store);
  const auto archive = zip_archive(entries);
  EXPECT_EQ(zip_entry_count(fd_of(archive).get(), kMaxArchiveEntries), 70000u);
  // The last entry is found and is empty; an empty optional would mean that the lookup had not
  // reached it.
  EXPECT_EQ(epub_entry_bytes(fd_of(archive).get(), "69999"), "");
}

}  // namespace
}  // namespace shelvix
