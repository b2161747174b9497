/*
 * Builds ZIP archives as byte strings in memory, and EPUBs as lists of entries on top of them.
 * Each entry's data is compressed through libarchive and stripped of framing ZIP does not store; a
 * local header and the data then go out, and the header's values are remembered. After the last
 * entry those values are written again as the central directory, followed by the end records, so
 * offsets must be taken as the output grows. The faults an entry asks for alter only the numbers
 * recorded about it, while its compressed bytes stay intact. The disk is touched only when a
 * finished EPUB is written to a path.
 */
#include "epub_builder.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>

#include "temp_dir.h"

namespace shelvix::testing {
namespace {

// The CRC-32 that ZIP records, worked out over the data before compression. It takes one table
// lookup per byte, and empty data gives 0.
std::uint32_t crc32(std::string_view data) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      // Eight shift steps work out one byte's effect in advance. For i = 128, seven shifts bring
      // the set bit down to 1 and the eighth yields 0xEDB88320.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// One libarchive filter over the "raw" format gives the bare compressed stream.
std::string filtered(ZipMethod method, std::string_view data) {
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
  archive_write_set_format_raw(a.get());
  // Store has no filter and leaves this value as it is, so asking for it here throws.
  int r = ARCHIVE_FATAL;
  switch (method) {
    case ZipMethod::Deflate: r = archive_write_add_filter_gzip(a.get()); break;
    case ZipMethod::Bzip2: r = archive_write_add_filter_bzip2(a.get()); break;
    case ZipMethod::Lzma: r = archive_write_add_filter_lzma(a.get()); break;
    case ZipMethod::Xz: r = archive_write_add_filter_xz(a.get()); break;
    case ZipMethod::Zstd: r = archive_write_add_filter_zstd(a.get()); break;
    case ZipMethod::Store: break;
  }
  // A warning is refused too: libarchive gives one when it would have to run an external program
  // in place of a built-in compressor.
  if (r != ARCHIVE_OK) throw std::runtime_error("no libarchive filter for this method");
  // Without this, libarchive pads the last block with zeros, and the gzip trailer would no longer
  // be the last 8 bytes that the Deflate case cuts off.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  std::string out;
  auto sink = [](archive*, void* p, const void* b, size_t n) -> la_ssize_t {
    static_cast<std::string*>(p)->append(static_cast<const char*>(b), n);
    return static_cast<la_ssize_t>(n);
  };
  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), archive_entry_free);
  // The raw format takes a single regular file and writes its bytes without the name.
  archive_entry_set_filetype(e.get(), AE_IFREG);
  archive_entry_set_pathname(e.get(), "data");
  // The close belongs to the chain because it flushes the compressor's tail into the string;
  // before it the stream is incomplete.
  if (archive_write_open(a.get(), &out, nullptr, sink, nullptr) != ARCHIVE_OK ||
      archive_write_header(a.get(), e.get()) != ARCHIVE_OK ||
      archive_write_data(a.get(), data.data(), data.size()) != static_cast<la_ssize_t>(data.size()) ||
      archive_write_close(a.get()) != ARCHIVE_OK) {
    throw std::runtime_error(std::string("compression failed: ") + archive_error_string(a.get()));
  }
  return out;
}

// The data of an entry as ZIP stores it for its method.
std::string compressed(ZipMethod method, std::string_view data) {
  if (method == ZipMethod::Store) return std::string(data);
  std::string out = filtered(method, data);
  if (method == ZipMethod::Deflate) {
    // The gzip member without its 10-byte header (no optional fields) and 8-byte trailer.
    if (out.size() < 18 || out[3] != 0) throw std::runtime_error("unexpected gzip header");
    // A member of 30 bytes leaves the 12 from offset 10 on.
    return out.substr(10, out.size() - 18);
  }
  // The .lzma header has 13 bytes, 5 of properties and 8 of size, so the stream starts at 13. The
  // explicit length 4 keeps the literal's zero byte, where a C string would end.
  if (method == ZipMethod::Lzma) {
    // ZIP wants the LZMA version, the properties' length and the properties, not the
    // uncompressed size of the .lzma header.
    return std::string("\x10\x02\x05\x00", 4) + out.substr(0, 5) + out.substr(13);
  }
  return out;  // bzip2, XZ and zstd streams go in whole
}

std::uint16_t method_code(ZipMethod m) {
  switch (m) {
    case ZipMethod::Store: return 0;
    case ZipMethod::Deflate: return 8;
    case ZipMethod::Bzip2: return 12;
    case ZipMethod::Lzma: return 14;
    case ZipMethod::Xz: return 95;
    case ZipMethod::Zstd: return 93;
  }
  return 0;
}

// The ZIP version a reader must support, times ten: 20 stands for 2.0.
std::uint16_t version_needed(ZipMethod m) {
  switch (m) {
    case ZipMethod::Store:
    case ZipMethod::Deflate: return 20;
    case ZipMethod::Bzip2: return 46;
    default: return 63;
  }
}

// Collects the archive in little-endian order, whatever the host's: u32(0x04034b50) appends 50 4b
// 03 04. The size so far doubles as the offset of the next byte.
class Out {
 public:
  void u16(std::uint32_t v) { bytes_ += {char(v & 0xFF), char((v >> 8) & 0xFF)}; }
  void u32(std::uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  }
  void u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v));
    u32(static_cast<std::uint32_t>(v >> 32));
  }
  void raw(std::string_view s) { bytes_ += s; }
  std::size_t size() const { return bytes_.size(); }
  std::string take() { return std::move(bytes_); }

 private:
  std::string bytes_;
};

// What the local header and the central directory must both say about an entry; the offset is that
// of its local header.
struct Written {
  std::uint16_t flags, method, version;
  std::uint32_t crc, csize, usize, offset;
};

// One pass over the input, so the ampersands of the entities it adds are not escaped again.
// Apostrophes stay, which suits attributes in double quotes.
std::string xml_escaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// The cover item depends on the form alone, not on whether there are image bytes, so the manifest
// can name an image the archive lacks.
std::string package_document(const EpubOptions& o) {
  const char* cover_item = "";
  std::string meta;
  switch (o.cover_form) {
    case CoverForm::Meta:
      meta = "    <meta name=\"cover\" content=\"cover-image\"/>\n";
      cover_item = "    <item id=\"cover-image\" href=\"%\" media-type=\"image/jpeg\"/>\n";
      break;
    case CoverForm::Property:
      cover_item = "    <item id=\"img0\" href=\"%\" media-type=\"image/jpeg\" properties=\"cover-image\"/>\n";
      break;
    case CoverForm::NameOnly: cover_item = "    <item id=\"img0\" href=\"%\" media-type=\"image/jpeg\"/>\n"; break;
    case CoverForm::None: break;
  }
  std::string item = cover_item;
  // The placeholder is looked up before the href goes in, so a percent sign in the href, as in
  // "a%20b.jpg", stays.
  if (auto at = item.find('%'); at != std::string::npos) item.replace(at, 1, xml_escaped(o.cover_href));
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\" unique-identifier=\"uid\">\n"
         "  <metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n"
         "    <dc:title>" + xml_escaped(o.title) + "</dc:title>\n"
         "    <dc:identifier id=\"uid\">urn:uuid:00000000-0000-4000-8000-000000000000</dc:identifier>\n" + meta +
         "  </metadata>\n"
         "  <manifest>\n"
         "    <item id=\"text\" href=\"text/chapter.xhtml\" media-type=\"application/xhtml+xml\"/>\n" + item +
         "  </manifest>\n"
         "  <spine><itemref idref=\"text\"/></spine>\n"
         "</package>\n";
}

}  // namespace

std::string zip_archive(const std::vector<ZipEntry>& entries) {
  Out out;
  std::vector<Written> written;
  written.reserve(entries.size());
  for (const auto& e : entries) {
    const std::string data = compressed(e.method, e.data);
    // A byte above 0x7F in the name sets flag 0x0800, which tells readers that the name is UTF-8.
    const bool utf8 = std::any_of(e.name.begin(), e.name.end(), [](char c) { return c & 0x80; });
    Written w{};
    w.flags = static_cast<std::uint16_t>((e.data_descriptor ? 0x0008 : 0) | (utf8 ? 0x0800 : 0) |
                                         (e.method == ZipMethod::Lzma ? 0x0002 : 0));  // LZMA: end marker present
    w.method = method_code(e.method);
    w.version = version_needed(e.method);
    // Flipping one bit guarantees a mismatch.
    w.crc = crc32(e.data) ^ (e.bad_crc ? 1u : 0u);
    w.csize = static_cast<std::uint32_t>(data.size());
    w.usize = e.declared_size.value_or(static_cast<std::uint32_t>(e.data.size()));
    // Taken before the signature is written, since the central directory must point at the
    // header's first byte.
    w.offset = static_cast<std::uint32_t>(out.size());
    out.u32(0x04034b50);
    out.u16(w.version);
    out.u16(w.flags);
    out.u16(w.method);
    out.u16(0);     // time 00:00
    out.u16(0x21);  // date 1980-01-01
    // With a descriptor the local header holds zeros and the true values follow the data; the
    // central directory carries them in either case.
    const bool later = e.data_descriptor;
    out.u32(later ? 0 : w.crc);
    out.u32(later ? 0 : w.csize);
    out.u32(later ? 0 : w.usize);
    out.u16(static_cast<std::uint32_t>(e.name.size()));
    out.u16(0);
    out.raw(e.name);
    out.raw(data);
    if (later) {
      out.u32(0x08074b50);
      out.u32(w.crc);
      out.u32(w.csize);
      out.u32(w.usize);
    }
    written.push_back(w);
  }
  const std::uint32_t cd_offset = static_cast<std::uint32_t>(out.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& w = written[i];
    out.u32(0x02014b50);
    out.u16(0x0300 | 63);  // made by Unix
    out.u16(w.version);
    out.u16(w.flags);
    out.u16(w.method);
    out.u16(0);
    out.u16(0x21);
    out.u32(w.crc);
    out.u32(w.csize);
    out.u32(w.usize);
    out.u16(static_cast<std::uint32_t>(entries[i].name.size()));
    out.u16(0);  // extra
    out.u16(0);  // comment
    out.u16(0);  // disk
    out.u16(0);  // internal attributes
    // The upper half holds the Unix mode, a regular file with 0644, which readers heed because the
    // entry says it was made on Unix.
    out.u32(0100644u << 16);
    out.u32(w.offset);
    out.raw(entries[i].name);
  }
  // Must be computed before any end record is added, or their bytes would count as part of the
  // directory.
  const std::uint32_t cd_size = static_cast<std::uint32_t>(out.size()) - cd_offset;
  const std::uint64_t count = entries.size();
  if (count > 0xFFFF) {
    const std::uint64_t record = out.size();
    out.u32(0x06064b50);
    // The record's length after this field: 2 + 2 + 4 + 4 + 4 × 8 bytes.
    out.u64(44);
    out.u16(0x0300 | 63);
    out.u16(45);
    out.u32(0);
    out.u32(0);
    out.u64(count);
    out.u64(count);
    out.u64(cd_size);
    out.u64(cd_offset);
    out.u32(0x07064b50);
    out.u32(0);
    // The locator leads readers back to the start of the ZIP64 record.
    out.u64(record);
    out.u32(1);
  }
  out.u32(0x06054b50);
  out.u16(0);
  out.u16(0);
  // Above 65,535 entries the field holds 0xFFFF, which sends readers to the ZIP64 record for the
  // real count.
  out.u16(static_cast<std::uint32_t>(std::min<std::uint64_t>(count, 0xFFFF)));
  out.u16(static_cast<std::uint32_t>(std::min<std::uint64_t>(count, 0xFFFF)));
  out.u32(cd_size);
  out.u32(cd_offset);
  out.u16(0);
  return out.take();
}

std::string epub_bytes(const EpubOptions& o) {
  const auto slash = o.opf_path.rfind('/');
  // Keeps the trailing slash: "OEBPS/content.opf" gives "OEBPS/", and a bare "content.opf" gives
  // an empty folder.
  const std::string folder = slash == std::string::npos || slash == 0 ? "" : o.opf_path.substr(0, slash + 1);
  std::vector<ZipEntry> entries{
      {"mimetype", "application/epub+zip", ZipMethod::Store},
      {"META-INF/container.xml",
       "<?xml version=\"1.0\"?>\n"
       "<container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">\n"
       "  <rootfiles><rootfile full-path=\"" + xml_escaped(o.opf_path) +
           "\" media-type=\"application/oebps-package+xml\"/></rootfiles>\n"
           "</container>\n",
       o.method},
      {o.opf_path, o.opf.value_or(package_document(o)), o.method},
      {folder + "text/chapter.xhtml",
       "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>" + xml_escaped(o.title) +
           "</title></head><body><p>Once upon a time.</p></body></html>\n",
       o.method},
  };
  entries.insert(entries.end(), o.before_cover.begin(), o.before_cover.end());
  // The name is unescaped here but escaped in the manifest; once the XML is parsed, both are the
  // same.
  if (!o.cover.empty()) entries.emplace_back(folder + o.cover_href, o.cover, o.method);
  return zip_archive(entries);
}

void write_epub(const std::filesystem::path& path, const EpubOptions& options) { write_file(path, epub_bytes(options)); }

}  // namespace shelvix::testing
