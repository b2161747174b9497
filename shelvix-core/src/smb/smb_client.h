// One SMB 2/3 client object: a helper process holding its own libsmbclient context (one TCP
// connection, session and tree connect), talked to over a socket pair on the core's runtime.
// Owns the process: dropping the object kills it, which is also how a stuck read is abandoned.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <deque>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "smb/smb_errors.h"
#include "smb/smb_wire.h"

namespace shelvix {

struct OpenedFile {
  std::uint64_t size = 0;
  bool regular = false;  // false for a directory or a pipe; the helper has closed it again
};

// A file as the server tells it without opening it. The times are fresh only while this client
// has no file open: with one open, the server tells the times of its own open handle.
struct RemoteStat {
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;  // last write
  std::int64_t changed_ns = 0;
};

// How a watched file looked just after a read (SmbClient::watch): only its presence and size,
// which the server tells fresh while another file of this client is open.
struct WatchedLook {
  bool there = false;
  std::uint64_t size = 0;
  int err = 0;  // the errno of a look that found nothing
};

struct ReadChunk {
  std::uint64_t offset = 0;
  std::uint32_t asked = 0;
  std::string_view bytes;  // fewer than asked for at the end of the file, or when the server says so
  std::optional<WatchedLook> watched;  // nothing when no file is watched
};

class SmbClient {
 public:
  template <class T>
  using Reply = Result<T, SmbClientError>;
  using Done = std::monostate;

  SmbClient() = default;  // the helper starts with the first request
  ~SmbClient();
  SmbClient(const SmbClient&) = delete;
  SmbClient& operator=(const SmbClient&) = delete;

  // Logs in and connects the share the URL names.
  asio::awaitable<Reply<Done>> connect(std::string_view share_url, std::string_view workgroup, std::string_view user,
                                       std::string_view password);
  asio::awaitable<Reply<OpenedFile>> open(std::string_view url);
  // A file, looked up without opening it: a file already open stays open.
  asio::awaitable<Reply<RemoteStat>> stat(std::string_view url);
  // Until the next open, the helper looks at the file at `url` after each read and tells what
  // it saw with the read: a watch that keeps the reads queued two deep.
  asio::awaitable<Reply<Done>> watch(std::string_view url);
  // Reads of the open file, queued two deep so that the helper starts each as soon as the one
  // before it has ended, while the caller copies that one out; the helper still makes one
  // read at a time. Each takes up to n bytes (at most wire::kBufferBytes) at offset, and has
  // `limit` from the moment it starts (when the read before it ended, or now). Sent at once,
  // from the caller's executor.
  Reply<Done> queue_read(const asio::any_io_executor& ex, std::uint64_t offset, std::uint32_t n,
                         std::chrono::milliseconds limit);
  // The oldest queued read. Its bytes stay valid until two more reads have been queued, so
  // the caller may queue the next one before it copies them out. Nothing when its limit
  // passed first: the helper has then been killed, and every later request fails.
  asio::awaitable<Reply<std::optional<ReadChunk>>> finish_read();
  asio::awaitable<Reply<Done>> close();

 private:
  struct Process;
  struct QueuedRead {
    std::uint64_t offset;
    std::uint32_t n;
    int slot;
    std::chrono::milliseconds limit;
  };

  Reply<Done> ensure_started(const asio::any_io_executor& ex);
  void arm_deadline(const asio::any_io_executor& ex, std::chrono::milliseconds limit);
  void reap();
  Reply<Done> post(const asio::any_io_executor& ex, wire::Op op, std::string_view body);
  asio::awaitable<bool> fill_inbox(std::size_t n);
  asio::awaitable<Reply<std::string>> reply();
  asio::awaitable<Reply<std::string>> call(wire::Op op, std::string_view body);
  SmbClientError broke();  // the pipe or the helper failed: kill it, fail from now on

  struct Unmap {
    void operator()(const char* p) const;
  };

  std::shared_ptr<Process> process_;
  std::optional<asio::local::stream_protocol::socket> socket_;
  std::unique_ptr<const char, Unmap> buffer_;  // the memory the helper reads into
  std::optional<asio::steady_timer> deadline_;  // of the oldest queued read
  std::deque<QueuedRead> reads_;
  std::string inbox_;  // bytes read from the helper beyond the replies taken so far
  int next_slot_ = 0;
  std::optional<SmbClientError> broken_;  // once set, every request fails with it
};

// The helper program beside the library (or program) this code is linked into.
const std::filesystem::path& smb_helper_path();

}  // namespace shelvix
