// Writes the Calibre library the lab's SMB share serves (lab/services/smb.sh): the generated
// database, book folders, covers for most books and a small EPUB for each.
//   shelvix-lab-library FOLDER
#include <cstdio>
#include <exception>

#include "calibre_fixture.h"
#include "epub_builder.h"
#include "test_images.h"

using namespace shelvix::testing;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: shelvix-lab-library FOLDER\n");
    return 2;
  }
  try {
    CalibreFixtureSpec spec;
    spec.books = 60;
    const std::string cover = make_test_image({ImageFormat::Jpeg, 600, 900});
    // Every fifth book has no cover.jpg, as in a real library.
    spec.cover = [&](const FixtureBook& b) { return b.id % 5 ? std::optional<std::string>(cover) : std::nullopt; };
    spec.epub = [](const FixtureBook& b) {
      EpubOptions epub;
      epub.title = b.title;
      return std::optional<std::string>(epub_bytes(epub));
    };
    write_calibre_library(argv[1], spec);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "shelvix-lab-library: %s\n", e.what());
    return 1;
  }
  return 0;
}
