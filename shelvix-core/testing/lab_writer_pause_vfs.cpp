/*
 * Puts a thin layer over another SQLite VFS that can stop a commit just before a chosen write.
 * vfs_open wraps main database files in a PausingFile and leaves other files to the VFS beneath;
 * file_write checks the armed offset, and the remaining file methods just forward. The pause lives
 * in globals shared by every connection on this VFS, so whichever writes far enough first sets it
 * off. Registration has to come before a connection opens by this VFS's name.
 */
#include "lab_writer_pause_vfs.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "lab_vfs_forward.h"

namespace shelvix::testing {
namespace {

sqlite3_vfs* g_under = nullptr;
// Empty while no pause is armed; set and cleared together with g_paused.
std::optional<sqlite3_int64> g_pause_at;
std::function<void()> g_paused;

// A main database file: the file of the VFS beneath, right after this header in SQLite's memory.
struct PausingFile {
  // Must stay the first member: SQLite treats this memory as a plain sqlite3_file and reads
  // pMethods at its start.
  sqlite3_file base;
  sqlite3_file* under;
};

sqlite3_file* under(sqlite3_file* f) { return reinterpret_cast<PausingFile*>(f)->under; }
const sqlite3_io_methods& methods(sqlite3_file* f) { return *under(f)->pMethods; }

int file_close(sqlite3_file* f) { return methods(f).xClose(under(f)); }
int file_read(sqlite3_file* f, void* out, int amount, sqlite3_int64 offset) {
  return methods(f).xRead(under(f), out, amount, offset);
}
// Compares where a write starts. Armed at 40960 with pages of 4096 bytes, a write at 36864 goes
// straight through and one at 40960 or 45056 pauses first. The callback runs inside SQLite's
// write, with the commit's locks still held, and the write is made when it returns.
int file_write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
  if (g_pause_at && offset >= *g_pause_at) {
    // Disarmed before the call, and the function moved into a local, so the callback may arm a new
    // pause without destroying itself while it runs.
    g_pause_at.reset();
    if (auto paused = std::exchange(g_paused, {})) paused();
  }
  return methods(f).xWrite(under(f), data, amount, offset);
}
int file_truncate(sqlite3_file* f, sqlite3_int64 size) { return methods(f).xTruncate(under(f), size); }
int file_sync(sqlite3_file* f, int flags) { return methods(f).xSync(under(f), flags); }
int file_size(sqlite3_file* f, sqlite3_int64* size) { return methods(f).xFileSize(under(f), size); }
int file_lock(sqlite3_file* f, int level) { return methods(f).xLock(under(f), level); }
int file_unlock(sqlite3_file* f, int level) { return methods(f).xUnlock(under(f), level); }
int file_check_reserved(sqlite3_file* f, int* out) { return methods(f).xCheckReservedLock(under(f), out); }
int file_control(sqlite3_file* f, int op, void* arg) { return methods(f).xFileControl(under(f), op, arg); }
int file_sector_size(sqlite3_file* f) { return methods(f).xSectorSize(under(f)); }
int file_device(sqlite3_file* f) { return methods(f).xDeviceCharacteristics(under(f)); }
int file_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return methods(f).xShmMap(under(f), region, size, extend, out);
}
int file_shm_lock(sqlite3_file* f, int offset, int n, int flags) { return methods(f).xShmLock(under(f), offset, n, flags); }
void file_shm_barrier(sqlite3_file* f) { methods(f).xShmBarrier(under(f)); }
int file_shm_unmap(sqlite3_file* f, int remove) { return methods(f).xShmUnmap(under(f), remove); }
int file_fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  return methods(f).xFetch(under(f), offset, amount, out);
}
int file_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) { return methods(f).xUnfetch(under(f), offset, page); }

// The methods of a file beneath of each version, so that SQLite asks for no more than it has.
const sqlite3_io_methods* methods_of_version(int version) {
  // Built once and kept static, because open files hold pointers to these tables. Version 2 adds
  // the shared memory that WAL uses, version 3 the memory-mapped reads.
  static const auto make = [](int v) {
    sqlite3_io_methods m{};
    m.iVersion = v;
    m.xClose = file_close;
    m.xRead = file_read;
    m.xWrite = file_write;
    m.xTruncate = file_truncate;
    m.xSync = file_sync;
    m.xFileSize = file_size;
    m.xLock = file_lock;
    m.xUnlock = file_unlock;
    m.xCheckReservedLock = file_check_reserved;
    m.xFileControl = file_control;
    m.xSectorSize = file_sector_size;
    m.xDeviceCharacteristics = file_device;
    if (v >= 2) {
      m.xShmMap = file_shm_map;
      m.xShmLock = file_shm_lock;
      m.xShmBarrier = file_shm_barrier;
      m.xShmUnmap = file_shm_unmap;
    }
    if (v >= 3) {
      m.xFetch = file_fetch;
      m.xUnfetch = file_unfetch;
    }
    return m;
  };
  static const sqlite3_io_methods versions[] = {make(1), make(2), make(3)};
  // A newer version 4 file gets the version 3 table, at index 2.
  return &versions[std::clamp(version, 1, 3) - 1];
}

// Every other file is the VFS beneath's own, in the same memory.
int vfs_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  if (!(flags & SQLITE_OPEN_MAIN_DB)) return g_under->xOpen(g_under, name, f, flags, out_flags);
  auto* file = reinterpret_cast<PausingFile*>(f);
  // SQLite calls xClose after xOpen, even a failed one, if pMethods is set. It therefore starts
  // null and below follows what the file beneath did, not `rc`, so a half-opened file still gets
  // closed.
  file->base.pMethods = nullptr;
  file->under = reinterpret_cast<sqlite3_file*>(file + 1);
  const int rc = g_under->xOpen(g_under, name, file->under, flags, out_flags);
  if (file->under->pMethods) file->base.pMethods = methods_of_version(file->under->pMethods->iVersion);
  return rc;
}

}  // namespace

std::string register_pausing_vfs(const char* under_name) {
  g_under = sqlite3_vfs_find(under_name);
  if (!g_under) return std::string("no SQLite VFS ") + (under_name ? under_name : "of this machine");
  // SQLite keeps the pointer after registration, so the object must outlive this call; zeroing
  // leaves methods the VFS beneath lacks null.
  static sqlite3_vfs vfs{};
  forward_vfs_to(vfs, g_under);
  // Room for the header plus the file beneath, which vfs_open places at `file + 1`. Set after
  // forward_vfs_to, which copies the smaller size.
  vfs.szOsFile = static_cast<int>(sizeof(PausingFile)) + g_under->szOsFile;
  vfs.zName = kPausingVfsName;
  vfs.xOpen = vfs_open;
  // The 0 keeps the machine's default VFS: a connection gets this one only by naming it.
  if (const int rc = sqlite3_vfs_register(&vfs, 0); rc != SQLITE_OK) return sqlite3_errstr(rc);
  return {};
}

void pause_main_write_at(sqlite3_int64 offset, std::function<void()> paused) {
  g_pause_at = offset;
  g_paused = std::move(paused);
}

// True means the callback did not run, that is, no write reached the offset. Dropping the function
// also matters when it holds references to the caller's locals, which a later write would
// otherwise use.
bool disarm_main_write_pause() {
  const bool armed = g_pause_at.has_value();
  g_pause_at.reset();
  g_paused = {};
  return armed;
}

}  // namespace shelvix::testing
