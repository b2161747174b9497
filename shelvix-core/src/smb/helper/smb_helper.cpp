// The SMB client helper: one process per SMB connection, holding one libsmbclient context
// (the library is not thread-safe, and a fault in it ends only this process). It serves the
// requests of smb_wire.h on fd 3 until the core closes the pipe or kills it, and places what
// it reads in the buffer it shares with the core on fd 4. Credentials arrive only over the pipe.
#include <libsmbclient.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "smb/smb_wire.h"

namespace {

using namespace shelvix::wire;

std::string g_workgroup, g_user, g_password;

void give_credentials(SMBCCTX*, const char*, const char*, char* workgroup, int workgroup_len, char* user,
                      int user_len, char* password, int password_len) {
  // Always written: left alone, the client's default workgroup would go out as the domain of a
  // login that names none.
  std::snprintf(workgroup, workgroup_len, "%s", g_workgroup.c_str());
  std::snprintf(user, user_len, "%s", g_user.c_str());
  std::snprintf(password, password_len, "%s", g_password.c_str());
}

bool read_exactly(void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t got = ::read(kHelperFd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool write_all(iovec* iov, int count) {
  while (count > 0) {
    ssize_t put = ::writev(kHelperFd, iov, count);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return false;
    auto done = static_cast<std::size_t>(put);
    while (count > 0 && done >= iov->iov_len) {
      done -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + done;
      iov->iov_len -= done;
    }
  }
  return true;
}

bool reply(Status status, const void* body, std::uint32_t len) {
  char header[kReplyHeader];
  header[0] = static_cast<char>(status);
  std::memcpy(header + 1, &len, sizeof len);
  iovec iov[2] = {{header, sizeof header}, {const_cast<void*>(body), len}};
  return write_all(iov, len ? 2 : 1);
}

bool reply_ok(std::string_view body = {}) { return reply(Status::Ok, body.data(), static_cast<std::uint32_t>(body.size())); }

bool reply_errno(int code) {
  std::int32_t e = code ? code : EIO;
  return reply(Status::Errno, &e, sizeof e);
}

class Client {
 public:
  // The client reads ~/.smb/smb.conf, or else the machine's smb.conf, when it starts; pointing
  // HOME at a private folder with an empty one keeps both out, so the defaults hold.
  Client() {
    void* shared = ::mmap(nullptr, kSharedBytes, PROT_READ | PROT_WRITE, MAP_SHARED, kBufferFd, 0);
    if (shared == MAP_FAILED) {
      setup_errno_ = errno;
      return;
    }
    buffer_ = static_cast<char*>(shared);
    const char* tmp = std::getenv("TMPDIR");
    std::string home = std::string(tmp && *tmp ? tmp : "/tmp") + "/shelvix-smb-XXXXXX";
    if (!::mkdtemp(home.data())) {
      setup_errno_ = errno;
      return;
    }
    const std::string dot = home + "/.smb", conf = dot + "/smb.conf";
    int fd = -1;
    if (::mkdir(dot.c_str(), 0700) == 0) fd = ::open(conf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      setup_errno_ = errno;
    } else {
      ::close(fd);
      ::setenv("HOME", home.c_str(), 1);
      setup(conf);
    }
    ::unlink(conf.c_str());
    ::rmdir(dot.c_str());
    ::rmdir(home.c_str());
  }

  void serve() {
    for (;;) {
      char header[kRequestHeader];
      if (!read_exactly(header, sizeof header)) return;
      std::uint32_t len = 0;
      std::memcpy(&len, header, sizeof len);
      if (len > kMaxRequestBody) return;
      std::string body(len, '\0');
      if (!read_exactly(body.data(), len)) return;
      if (!dispatch(static_cast<Op>(header[4]), body)) return;
    }
  }

 private:
  void setup(const std::string& conf) {
    ctx_ = smbc_new_context();
    if (!ctx_) {
      setup_errno_ = errno;
      return;
    }
    smbc_setFunctionAuthDataWithContext(ctx_, give_credentials);
    // NTLM only, never an anonymous or guest session, and SMB over TCP port 445.
    smbc_setOptionUseKerberos(ctx_, 0);
    smbc_setOptionFallbackAfterKerberos(ctx_, 1);
    smbc_setOptionNoAutoAnonymousLogin(ctx_, 1);
    smbc_setOptionUseCCache(ctx_, 0);
    smbc_setPort(ctx_, 445);
    if (smbc_setConfiguration(ctx_, conf.c_str()) != 0 || !smbc_init_context(ctx_)) {
      setup_errno_ = errno;
      smbc_free_context(ctx_, 1);
      ctx_ = nullptr;
    }
  }

  bool dispatch(Op op, std::string_view body) {
    if (!ctx_) return reply_errno(setup_errno_);
    switch (op) {
      case Op::Connect: {
        std::string url;
        if (!take_text(body, url) || !take_text(body, g_workgroup) || !take_text(body, g_user) ||
            !take_text(body, g_password))
          return false;
        struct stat st {};
        if (smbc_getFunctionStat(ctx_)(ctx_, url.c_str(), &st) != 0) return reply_errno(errno);
        return reply_ok();
      }
      case Op::Open: {
        std::string url;
        if (!take_text(body, url)) return false;
        close_file();
        watched_.clear();
        file_ = smbc_getFunctionOpen(ctx_)(ctx_, url.c_str(), O_RDONLY, 0);
        if (!file_) return reply_errno(errno);
        struct stat st {};
        if (smbc_getFunctionFstat(ctx_)(ctx_, file_, &st) != 0) {
          const int e = errno;
          close_file();
          return reply_errno(e);
        }
        const bool regular = S_ISREG(st.st_mode);
        if (!regular) close_file();
        std::string out;
        put(out, static_cast<std::uint64_t>(st.st_size));
        put(out, static_cast<std::uint8_t>(regular));
        return reply_ok(out);
      }
      case Op::Read: {
        std::uint64_t offset = 0;
        std::uint32_t count = 0;
        std::uint8_t slot = 0;
        if (!take(body, offset) || !take(body, count) || !take(body, slot) || count > kBufferBytes || slot >= kBufferSlots) {
          return false;
        }
        if (!file_) return reply_errno(EBADF);
        if (smbc_getFunctionLseek(ctx_)(ctx_, file_, static_cast<off_t>(offset), SEEK_SET) < 0) return reply_errno(errno);
        ssize_t got = smbc_getFunctionRead(ctx_)(ctx_, file_, buffer_ + slot * kBufferBytes, count);
        if (got < 0) return reply_errno(errno);
        std::string out;
        put(out, static_cast<std::uint32_t>(got));
        // The watched file is looked at after the read, so a change made before the read ended
        // is in the look.
        Watched state = Watched::None;
        std::uint64_t size = 0;
        std::int32_t err = 0;
        if (!watched_.empty()) {
          struct stat st {};
          if (smbc_getFunctionStat(ctx_)(ctx_, watched_.c_str(), &st) == 0) {
            state = Watched::There;
            size = static_cast<std::uint64_t>(st.st_size);
          } else {
            state = Watched::NotThere;
            err = errno;
          }
        }
        put(out, static_cast<std::uint8_t>(state));
        put(out, size);
        put(out, err);
        return reply_ok(out);
      }
      case Op::Watch: {
        if (!take_text(body, watched_)) return false;
        return reply_ok();
      }
      case Op::Stat: {
        std::string url;
        if (!take_text(body, url)) return false;
        struct stat st {};
        if (smbc_getFunctionStat(ctx_)(ctx_, url.c_str(), &st) != 0) return reply_errno(errno);
        std::string out;
        put(out, static_cast<std::uint64_t>(st.st_size));
        put(out, nanoseconds(st.st_mtim));
        put(out, nanoseconds(st.st_ctim));
        return reply_ok(out);
      }
      case Op::Close: {
        if (!file_) return reply_ok();
        SMBCFILE* f = file_;
        file_ = nullptr;
        if (smbc_getFunctionClose(ctx_)(ctx_, f) != 0) return reply_errno(errno);
        return reply_ok();
      }
    }
    return false;
  }

  static std::int64_t nanoseconds(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + static_cast<std::int64_t>(t.tv_nsec);
  }

  void close_file() {
    if (file_) smbc_getFunctionClose(ctx_)(ctx_, file_);
    file_ = nullptr;
  }

  SMBCCTX* ctx_ = nullptr;
  int setup_errno_ = EIO;
  SMBCFILE* file_ = nullptr;
  std::string watched_;     // the file looked at after each read, until the next open
  char* buffer_ = nullptr;  // shared with the core
};

}  // namespace

int main() {
  // A write to a core that went away fails with EPIPE instead of a signal.
  ::signal(SIGPIPE, SIG_IGN);
  // Keep nothing the core's process left open by mistake.
  ::close_range(kBufferFd + 1, ~0U, 0);
  Client client;
  client.serve();
  // No orderly teardown: the context may block for long on a dead connection.
  std::_Exit(0);
}
