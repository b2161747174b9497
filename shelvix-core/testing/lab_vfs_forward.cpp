/*
 * Fills a sqlite3_vfs with functions that pass SQLite's calls on to another VFS, kept in pAppData.
 * forward_vfs_to copies the sizes and sets the pointers, and under() finds the target again when a
 * call arrives. A caller runs it first and sets its own methods afterwards, since it writes over
 * those fields.
 */
#include "lab_vfs_forward.h"

namespace shelvix::testing {
namespace {

// The target must get itself as first argument, not `v`: its functions may read their own
// pAppData, and the one in `v` holds the target instead.
sqlite3_vfs* under(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

int forward_open(sqlite3_vfs* v, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  return under(v)->xOpen(under(v), name, f, flags, out_flags);
}
int forward_remove(sqlite3_vfs* v, const char* name, int sync) { return under(v)->xDelete(under(v), name, sync); }
int forward_access(sqlite3_vfs* v, const char* name, int flags, int* out) {
  return under(v)->xAccess(under(v), name, flags, out);
}
int forward_full_pathname(sqlite3_vfs* v, const char* name, int n, char* out) {
  return under(v)->xFullPathname(under(v), name, n, out);
}
void* forward_dl_open(sqlite3_vfs* v, const char* name) { return under(v)->xDlOpen(under(v), name); }
void forward_dl_error(sqlite3_vfs* v, int n, char* out) { under(v)->xDlError(under(v), n, out); }
void (*forward_dl_sym(sqlite3_vfs* v, void* lib, const char* symbol))(void) { return under(v)->xDlSym(under(v), lib, symbol); }
void forward_dl_close(sqlite3_vfs* v, void* lib) { under(v)->xDlClose(under(v), lib); }
int forward_randomness(sqlite3_vfs* v, int n, char* out) { return under(v)->xRandomness(under(v), n, out); }
int forward_sleep(sqlite3_vfs* v, int us) { return under(v)->xSleep(under(v), us); }
int forward_current_time(sqlite3_vfs* v, double* now) { return under(v)->xCurrentTime(under(v), now); }
int forward_last_error(sqlite3_vfs* v, int n, char* out) { return under(v)->xGetLastError(under(v), n, out); }
int forward_current_time_64(sqlite3_vfs* v, sqlite3_int64* now) { return under(v)->xCurrentTimeInt64(under(v), now); }

}  // namespace

void forward_vfs_to(sqlite3_vfs& vfs, sqlite3_vfs* beneath) {
  // Version 2 adds xCurrentTimeInt64. Without that method beneath, version 1 keeps SQLite to
  // xCurrentTime. A version 3 VFS is offered as 2, so SQLite does not look for the system call
  // methods, which are not forwarded.
  vfs.iVersion = beneath->iVersion >= 2 && beneath->xCurrentTimeInt64 ? 2 : 1;
  // SQLite allocates this many bytes per file. A caller that puts a header before the file has to
  // add its size after this call.
  vfs.szOsFile = beneath->szOsFile;
  vfs.mxPathname = beneath->mxPathname;
  vfs.pAppData = beneath;
  vfs.xOpen = forward_open;
  vfs.xDelete = forward_remove;
  vfs.xAccess = forward_access;
  vfs.xFullPathname = forward_full_pathname;
  // A pointer the VFS beneath lacks is not touched here, so `vfs` has to come in zeroed for it to
  // read as null.
  if (beneath->xDlOpen) {
    vfs.xDlOpen = forward_dl_open;
    vfs.xDlError = forward_dl_error;
    vfs.xDlSym = forward_dl_sym;
    vfs.xDlClose = forward_dl_close;
  }
  vfs.xRandomness = forward_randomness;
  vfs.xSleep = forward_sleep;
  vfs.xCurrentTime = forward_current_time;
  if (beneath->xGetLastError) vfs.xGetLastError = forward_last_error;
  if (vfs.iVersion >= 2) vfs.xCurrentTimeInt64 = forward_current_time_64;
}

}  // namespace shelvix::testing
