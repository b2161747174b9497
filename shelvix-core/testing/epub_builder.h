// Test support: ZIP archives and EPUBs written byte by byte, with any of the compression methods
// the EPUB reader accepts (compressed through libarchive's filters) and deliberate faults.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace shelvix::testing {

enum class ZipMethod { Store, Deflate, Bzip2, Lzma, Xz, Zstd };

struct ZipEntry {
  ZipEntry(std::string entry_name, std::string entry_data, ZipMethod how = ZipMethod::Deflate)
      : name(std::move(entry_name)), data(std::move(entry_data)), method(how) {}
  std::string name;
  std::string data;
  ZipMethod method = ZipMethod::Deflate;
  bool data_descriptor = false;                // sizes and CRC after the data, as streaming writers do
  bool bad_crc = false;                        // a CRC that does not match the data
  std::optional<std::uint32_t> declared_size;  // an inflated size that lies, as zip bombs do
};

// A whole ZIP archive; more than 65,535 entries get a ZIP64 end record.
std::string zip_archive(const std::vector<ZipEntry>& entries);

// How the package document names the cover image.
enum class CoverForm {
  Meta,      // <meta name="cover" content="ID"/> and an item with that id
  Property,  // an item with properties="cover-image" (EPUB 3)
  NameOnly,  // only an item whose href is cover_href (found when it holds "cover")
  None,      // no item for the image at all
};

struct EpubOptions {
  std::string title = "Test Book";
  std::string opf_path = "OEBPS/content.opf";
  std::string cover_href = "images/cover.jpg";  // relative to the package document's folder
  std::string cover;                            // the image bytes; empty: no image entry
  CoverForm cover_form = CoverForm::Meta;
  ZipMethod method = ZipMethod::Deflate;        // every entry except the stored "mimetype"
  std::optional<std::string> opf;               // the package document instead of a generated one
  std::vector<ZipEntry> before_cover;           // more entries, between the text and the cover
};

// mimetype, META-INF/container.xml, the package document, one chapter, `before_cover`, then
// the cover image as the last entry.
std::string epub_bytes(const EpubOptions& options);
void write_epub(const std::filesystem::path& path, const EpubOptions& options);

}  // namespace shelvix::testing
