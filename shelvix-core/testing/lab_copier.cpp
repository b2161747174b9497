// A desktop of its own for the lab's tests: copies one book of a local Calibre library to a
// Kobo and opens it there, as the app does, then prints the outcome as the entry point answers
// it. A test runs several at once and kills one midway, as a user closes a window.
//   shelvix-lab-copier IP PASSWORD LIBRARY BOOK_ID
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "base/runtime.h"
#include "kobo/open_outcome.h"
#include "kobo/sync/sync_and_open.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: shelvix-lab-copier IP PASSWORD LIBRARY BOOK_ID\n");
    return 2;
  }
  try {
    using namespace shelvix;
    const KoboOpenOutcome outcome = block_on(
        kobo_sync_and_open(argv[1], SshPassword{argv[2]}, LocalLibrary{argv[3]}, std::strtoll(argv[4], nullptr, 10)));
    std::printf("%s\n", kobo_open_result_json(outcome).dump().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "shelvix-lab-copier: %s\n", e.what());
    return 1;
  }
  return 0;
}
