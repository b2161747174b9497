// A desktop of its own for the lab's tests: copies one book of a local Calibre library to a
// Kobo and opens it there, as the app does, then prints the outcome as the entry point answers
// it; or runs one step of commands on the Kobo, as the command entry point does, and prints
// its status and output. A test runs several at once and kills or stops one midway, as a user
// closes a window or a laptop's lid.
//   shelvix-lab-copier IP PASSWORD LIBRARY BOOK_ID
//   shelvix-lab-copier --step IP PASSWORD SECS COMMAND
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "base/runtime.h"
#include "kobo/open_outcome.h"
#include "kobo/ssh/ssh_session.h"
#include "kobo/sync/sync_and_open.h"

int main(int argc, char** argv) {
  const bool step = argc == 6 && std::string_view(argv[1]) == "--step";
  if (argc != 5 && !step) {
    std::fprintf(stderr,
                 "usage: shelvix-lab-copier IP PASSWORD LIBRARY BOOK_ID\n"
                 "       shelvix-lab-copier --step IP PASSWORD SECS COMMAND\n");
    return 2;
  }
  try {
    using namespace shelvix;
    if (step) {
      const CommandOutput out = block_on(ssh_run_command(argv[2], SshPassword{argv[3]}, argv[5],
                                                         std::strtoull(argv[4], nullptr, 10)));
      std::printf("%d\n%s\n", out.code, out.output.c_str());
      return 0;
    }
    const KoboOpenOutcome outcome = block_on(
        kobo_sync_and_open(argv[1], SshPassword{argv[2]}, LocalLibrary{argv[3]}, std::strtoll(argv[4], nullptr, 10)));
    std::printf("%s\n", kobo_open_result_json(outcome).dump().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "shelvix-lab-copier: %s\n", e.what());
    return 1;
  }
  return 0;
}
