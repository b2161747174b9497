// ffi_sync_progress through the C interface: the progress reply of a process that copied
// nothing. What the hand-off entries do with an address the link refuses is in the table of
// kobo_request_test.cpp.
#include <gtest/gtest.h>

#include "reply_text.h"
#include "shelvix_ffi.h"

namespace {

TEST(SyncProgressEntry, NothingCopiedYet) {
  EXPECT_EQ(take(ffi_sync_progress()), R"({"ok":{"done":0,"t_auth_ms":0,"t_conn_ms":0,"t_xfer_ms":0,"total":0}})");
}

}  // namespace
