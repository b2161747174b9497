// ffi_handoff_status, ffi_handoff_install and ffi_sync_progress through the C interface: an
// address the link refuses, and the progress reply of a process that copied nothing.
#include <gtest/gtest.h>

#include "reply_text.h"
#include "shelvix_ffi.h"

namespace {

TEST(HandoffEntries, BadAddressComesBackInsideTheOkReply) {
  EXPECT_EQ(take(ffi_handoff_status(R"({"ip":" 127.0.0.1","password":"pw"})")),
            R"({"ok":{"code":-1,"installed":false,"output":"bad kobo ip:  127.0.0.1"}})");
  EXPECT_EQ(take(ffi_handoff_install(R"({"ip":"kobo","password":"pw"})")),
            R"({"error":"handoff install failed: bad kobo ip: kobo"})");
}

TEST(SyncProgressEntry, NothingCopiedYet) {
  EXPECT_EQ(take(ffi_sync_progress()), R"({"ok":{"done":0,"t_auth_ms":0,"t_conn_ms":0,"t_xfer_ms":0,"total":0}})");
}

}  // namespace
