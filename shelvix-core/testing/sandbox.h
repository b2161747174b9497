// Test support: HOME, the XDG folders and TMPDIR pointed into private folders, plus a work
// folder, so a test of the core's library work touches nothing of the machine's.
#pragma once

#include "temp_dir.h"

namespace shelvix::testing {

struct Sandbox {
  TempHome home;
  TempDir tmp;
  ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
  TempDir work;
};

}  // namespace shelvix::testing
