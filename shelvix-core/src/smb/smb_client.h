// One SMB 2/3 client object: a helper process holding its own libsmbclient context (one TCP
// connection, session and tree connect), talked to over a socket pair on the core's runtime.
// Owns the process: dropping the object kills it, which is also how a stuck read is abandoned.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include <chrono>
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
  // Up to n bytes of the open file at offset, into dest. Gives nothing when `limit` passed
  // first: the helper has then been killed, and every later request fails.
  asio::awaitable<Reply<std::optional<std::uint32_t>>> read(std::uint64_t offset, char* dest, std::uint32_t n,
                                                            std::chrono::milliseconds limit);
  asio::awaitable<Reply<Done>> close();

 private:
  struct Process;
  struct Header {
    wire::Status status;
    std::uint32_t len;
  };

  Reply<Done> ensure_started(const asio::any_io_executor& ex);
  void reap();
  asio::awaitable<Reply<Header>> send(wire::Op op, std::string_view body);
  asio::awaitable<bool> receive(char* dest, std::size_t n);
  asio::awaitable<Reply<std::string>> call(wire::Op op, std::string_view body);
  SmbClientError broke();  // the pipe or the helper failed: kill it, fail from now on
  SmbClientError errno_of(std::string_view body);

  std::shared_ptr<Process> process_;
  std::optional<asio::local::stream_protocol::socket> socket_;
  std::optional<SmbClientError> broken_;  // once set, every request fails with it
};

// The helper program beside the library (or program) this code is linked into.
const std::filesystem::path& smb_helper_path();

}  // namespace shelvix
