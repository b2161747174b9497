// A writer of a Calibre library that stops in the middle of a large transaction, as Calibre does
// while it holds one open or when it dies in one: its changes outgrew a tiny page cache, so part
// of them is already in metadata.db while metadata.db-journal holds the originals. Prints
// "spilled" once the files are so, then waits for its standard input to end and rolls back. A
// test kills it to leave the files as a crash leaves them.
//   shelvix-lab-writer DB
#include <cstdio>
#include <exception>

#include "calibre_fixture.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: shelvix-lab-writer DB\n");
    return 2;
  }
  try {
    shelvix::testing::CalibreWriter writer(argv[1]);
    std::puts("spilled");
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    writer.rollback();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "shelvix-lab-writer: %s\n", e.what());
    return 1;
  }
  return 0;
}
