// libFuzzer target for the EPUB reader: the input is an archive (through the ZIP reader and
// the entry-count walk) and, separately, a package document (through the cover patterns).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "base/unique_fd.h"
#include "base/utf8.h"
#include "epub/epub_cover.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace shelvix;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  UniqueFd fd(::memfd_create("fuzz", MFD_CLOEXEC));
  if (fd && ::write(fd.get(), data, size) == static_cast<ssize_t>(size)) {
    (void)zip_entry_count(fd.get(), kMaxArchiveEntries);
    (void)extract_epub_cover(fd.get());
  }

  const std::string text = utf8_lossy(bytes);
  const Manifest manifest = manifest_hrefs(text);
  if (auto href = find_cover_href(text, manifest)) {
    if (manifest.empty() && !href->empty()) __builtin_trap();  // an href must come from the manifest
  }
  (void)opf_folder(text);
  return 0;
}
