#include "lab_writer_smb_vfs.h"

#include <fcntl.h>
#include <libsmbclient.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "lab_vfs_forward.h"

namespace shelvix::testing {
namespace {

SMBCCTX* g_ctx = nullptr;
std::string g_user, g_password;
sqlite3_vfs* g_local = nullptr;  // this machine's VFS, for the files that stay here
std::string g_error;

void give_credentials(SMBCCTX*, const char*, const char*, char* workgroup, int workgroup_len, char* user,
                      int user_len, char* password, int password_len) {
  std::snprintf(workgroup, workgroup_len, "%s", "");
  std::snprintf(user, user_len, "%s", g_user.c_str());
  std::snprintf(password, password_len, "%s", g_password.c_str());
}

int failed(const char* call, int code) {
  g_error = std::string(call) + ": " + std::strerror(errno);
  return code;
}

bool on_share(const char* name) { return name && std::strncmp(name, "smb://", 6) == 0; }

struct SmbFile {
  sqlite3_file base;
  SMBCFILE* file;
};

SMBCFILE* handle(sqlite3_file* f) { return reinterpret_cast<SmbFile*>(f)->file; }

int smb_close(sqlite3_file* f) {
  SMBCFILE* file = std::exchange(reinterpret_cast<SmbFile*>(f)->file, nullptr);
  return smbc_getFunctionClose(g_ctx)(g_ctx, file) == 0 ? SQLITE_OK : failed("close", SQLITE_IOERR_CLOSE);
}

bool seek(sqlite3_file* f, sqlite3_int64 offset) {
  return smbc_getFunctionLseek(g_ctx)(g_ctx, handle(f), static_cast<off_t>(offset), SEEK_SET) == offset;
}

int smb_read(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
  if (!seek(f, offset)) return failed("lseek", SQLITE_IOERR_READ);
  auto* p = static_cast<char*>(buffer);
  int got = 0;
  while (got < amount) {
    const ssize_t n = smbc_getFunctionRead(g_ctx)(g_ctx, handle(f), p + got, static_cast<size_t>(amount - got));
    if (n < 0) return failed("read", SQLITE_IOERR_READ);
    if (n == 0) break;
    got += static_cast<int>(n);
  }
  if (got == amount) return SQLITE_OK;
  // SQLite's rule for a read past the end: the rest is zeros.
  std::memset(p + got, 0, static_cast<std::size_t>(amount - got));
  return SQLITE_IOERR_SHORT_READ;
}

int smb_write(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
  if (!seek(f, offset)) return failed("lseek", SQLITE_IOERR_WRITE);
  const auto* p = static_cast<const char*>(buffer);
  for (int put = 0; put < amount;) {
    const ssize_t n = smbc_getFunctionWrite(g_ctx)(g_ctx, handle(f), p + put, static_cast<size_t>(amount - put));
    if (n <= 0) return failed("write", SQLITE_IOERR_WRITE);
    put += static_cast<int>(n);
  }
  return SQLITE_OK;
}

int smb_truncate(sqlite3_file* f, sqlite3_int64 size) {
  return smbc_getFunctionFtruncate(g_ctx)(g_ctx, handle(f), static_cast<off_t>(size)) == 0
             ? SQLITE_OK
             : failed("ftruncate", SQLITE_IOERR_TRUNCATE);
}

// Every write has reached the server when its reply comes, and libsmbclient has no flush.
int smb_sync(sqlite3_file*, int) { return SQLITE_OK; }

int smb_file_size(sqlite3_file* f, sqlite3_int64* size) {
  struct stat st {};
  if (smbc_getFunctionFstat(g_ctx)(g_ctx, handle(f), &st) != 0) return failed("fstat", SQLITE_IOERR_FSTAT);
  *size = st.st_size;
  return SQLITE_OK;
}

// No locks. This process is the library's only writer in the tests that run it, and SQLite's
// locks would only order it against other writers; the reader over the share takes none
// (libsmbclient has no byte-range locks), so the reader sees exactly the file operations of an
// SMB client's transactions, in SQLite's order, and nothing holds the writer back.
int smb_lock(sqlite3_file*, int) { return SQLITE_OK; }
int smb_check_reserved_lock(sqlite3_file*, int* out) {
  *out = 0;
  return SQLITE_OK;
}
int smb_file_control(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
int smb_sector_size(sqlite3_file*) { return 4096; }
int smb_device_characteristics(sqlite3_file*) { return 0; }

sqlite3_io_methods smb_file_methods() {
  sqlite3_io_methods m{};
  m.iVersion = 1;
  m.xClose = smb_close;
  m.xRead = smb_read;
  m.xWrite = smb_write;
  m.xTruncate = smb_truncate;
  m.xSync = smb_sync;
  m.xFileSize = smb_file_size;
  m.xLock = smb_lock;
  m.xUnlock = smb_lock;
  m.xCheckReservedLock = smb_check_reserved_lock;
  m.xFileControl = smb_file_control;
  m.xSectorSize = smb_sector_size;
  m.xDeviceCharacteristics = smb_device_characteristics;
  return m;
}

const sqlite3_io_methods kSmbFileMethods = smb_file_methods();

int smb_open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  if (!on_share(name)) return g_local->xOpen(g_local, name, f, flags, out_flags);
  f->pMethods = nullptr;
  if (flags & SQLITE_OPEN_WAL) {
    g_error = "a WAL library needs shared memory beside its file, which a share cannot give";
    return SQLITE_CANTOPEN;
  }
  int open_flags = (flags & SQLITE_OPEN_READWRITE) ? O_RDWR : O_RDONLY;
  if (flags & SQLITE_OPEN_CREATE) open_flags |= O_CREAT;
  if (flags & SQLITE_OPEN_EXCLUSIVE) open_flags |= O_EXCL;
  SMBCFILE* file = smbc_getFunctionOpen(g_ctx)(g_ctx, name, open_flags, 0644);
  if (!file) return failed("open", SQLITE_CANTOPEN);
  reinterpret_cast<SmbFile*>(f)->file = file;
  f->pMethods = &kSmbFileMethods;
  if (out_flags) *out_flags = flags;
  return SQLITE_OK;
}

int smb_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  if (!on_share(name)) return g_local->xDelete(g_local, name, sync_dir);
  if (smbc_getFunctionUnlink(g_ctx)(g_ctx, name) == 0) return SQLITE_OK;
  return errno == ENOENT ? SQLITE_IOERR_DELETE_NOENT : failed("unlink", SQLITE_IOERR_DELETE);
}

int smb_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  if (!on_share(name)) return g_local->xAccess(g_local, name, flags, out);
  struct stat st {};
  if (smbc_getFunctionStat(g_ctx)(g_ctx, name, &st) != 0) {
    if (errno != ENOENT) return failed("stat", SQLITE_IOERR_ACCESS);
    *out = 0;
    return SQLITE_OK;
  }
  // As SQLite's unix VFS has it: an empty file is no journal.
  *out = flags != SQLITE_ACCESS_EXISTS || !S_ISREG(st.st_mode) || st.st_size > 0;
  return SQLITE_OK;
}

int smb_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  if (!on_share(name)) return g_local->xFullPathname(g_local, name, n, out);
  if (std::strlen(name) >= static_cast<std::size_t>(n)) return SQLITE_CANTOPEN;
  std::strcpy(out, name);
  return SQLITE_OK;
}

std::string init_context(const std::string& conf) {
  g_ctx = smbc_new_context();
  if (!g_ctx) return std::string("smbc_new_context: ") + std::strerror(errno);
  smbc_setFunctionAuthDataWithContext(g_ctx, give_credentials);
  // NTLM only, never an anonymous or guest session, and SMB over TCP port 445.
  smbc_setOptionUseKerberos(g_ctx, 0);
  smbc_setOptionFallbackAfterKerberos(g_ctx, 1);
  smbc_setOptionNoAutoAnonymousLogin(g_ctx, 1);
  smbc_setOptionUseCCache(g_ctx, 0);
  smbc_setPort(g_ctx, 445);
  if (smbc_setConfiguration(g_ctx, conf.c_str()) != 0 || !smbc_init_context(g_ctx)) {
    return std::string("smbc_init_context: ") + std::strerror(errno);
  }
  return {};
}

// The client reads ~/.smb/smb.conf, or else the machine's smb.conf, when it starts: HOME is
// pointed at a private folder with an empty one, so the defaults hold, as in the core's helper.
std::string make_context() {
  const char* tmp = std::getenv("TMPDIR");
  std::string home = std::string(tmp && *tmp ? tmp : "/tmp") + "/shelvix-lab-writer-XXXXXX";
  if (!::mkdtemp(home.data())) return std::string("mkdtemp: ") + std::strerror(errno);
  const std::string dot = home + "/.smb", conf = dot + "/smb.conf";
  std::string error;
  int fd = -1;
  if (::mkdir(dot.c_str(), 0700) == 0) fd = ::open(conf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = std::string("smb.conf: ") + std::strerror(errno);
  } else {
    ::close(fd);
    ::setenv("HOME", home.c_str(), 1);
    error = init_context(conf);
  }
  ::unlink(conf.c_str());
  ::rmdir(dot.c_str());
  ::rmdir(home.c_str());
  return error;
}

}  // namespace

std::string register_smb_vfs(std::string user, std::string password) {
  g_user = std::move(user);
  g_password = std::move(password);
  g_local = sqlite3_vfs_find(nullptr);
  if (!g_local) return "no SQLite VFS of this machine";
  if (std::string error = make_context(); !error.empty()) return error;
  static sqlite3_vfs vfs{};
  forward_vfs_to(vfs, g_local);
  vfs.iVersion = 1;
  vfs.mxPathname = 1024;
  vfs.zName = kSmbVfsName;
  vfs.xOpen = smb_open;
  vfs.xDelete = smb_delete;
  vfs.xAccess = smb_access;
  vfs.xFullPathname = smb_full_pathname;
  // Files that stay here are the local VFS's own, in the same room.
  vfs.szOsFile = std::max(static_cast<int>(sizeof(SmbFile)), g_local->szOsFile);
  return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK ? std::string() : "sqlite3_vfs_register failed";
}

std::string take_smb_vfs_error() { return std::exchange(g_error, std::string()); }

}  // namespace shelvix::testing
