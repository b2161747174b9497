#include "smb/smb_read.h"

#include <asio/this_coro.hpp>

#include <cerrno>
#include <functional>

#include "base/db_header.h"
#include "base/file_read.h"
#include "smb/smb_errors.h"
#include "smb/smb_limits.h"
#include "smb/smb_stats.h"

namespace shelvix {

static_assert(kSmbChunkBytes <= wire::kBufferBytes, "a chunk must fit the helper's buffer");

std::uint64_t smb_chunk_count(std::uint64_t size) {
  return size / kSmbChunkBytes + (size % kSmbChunkBytes ? 1 : 0);
}

namespace {

// The open file's size, or the failure text.
asio::awaitable<Result<std::uint64_t, std::string>> open_file(SmbConnection& connection, std::string_view path,
                                                             std::uint64_t max_bytes) {
  if (!connection.share) co_return fail(std::string("not connected: connect_share first"));
  auto unc = build_unc_path(connection.host, *connection.share, path);
  if (!unc) co_return fail(std::move(unc.error()));
  auto opened = co_await ensure_client(connection).open(smb_url(*unc));
  if (!opened) {
    if (opened.error().kind == SmbClientError::Kind::Errno && opened.error().code == EISDIR) {
      co_return fail(std::string("not a file"));
    }
    co_return fail(smb_client_error_text(opened.error()));
  }
  if (!opened->regular) co_return fail(std::string("not a file"));
  if (opened->size > max_bytes) co_return fail(std::string(kSmbTooLarge) + std::to_string(opened->size));
  co_return opened->size;
}

// The first `n` bytes of the open file (fewer when it is shorter), read on their own.
asio::awaitable<Result<std::string, std::string>> read_head(SmbClient& client, std::uint32_t n) {
  if (n == 0) co_return std::string();
  const auto ex = co_await asio::this_coro::executor;
  const auto limit = smb_timings().chunk_limit;
  if (auto q = client.queue_read(ex, 0, n, limit); !q) co_return fail(smb_client_error_text(q.error()));
  auto got = co_await client.finish_read();
  if (!got) co_return fail(smb_client_error_text(got.error()));
  if (!*got) co_return fail("header read timed out after " + duration_text(limit));
  co_return std::string((*got)->bytes);
}

// The whole open file of `size` bytes, in chunks; `after_first_chunk` runs once the first is in.
asio::awaitable<Result<std::string, std::string>> read_chunks(SmbClient& client, std::uint64_t size,
                                                              const SharedFetchStats& stats,
                                                              const std::function<void()>& after_first_chunk) {
  const std::uint64_t chunks_total = smb_chunk_count(size);
  std::uint64_t offset = 0, chunks_done = 0;
  auto store_chunks = [&] {
    record_fetch_stat(stats, [&](FetchStats& s) {
      s.chunks_done = chunks_done;
      s.chunks_total = chunks_total;
    });
  };
  // A failure below leaves the file open in the helper; its next open or its end closes it.
  const auto ex = co_await asio::this_coro::executor;
  const auto limit = smb_timings().chunk_limit;
  std::string output;
  reserve_whole_file(output, std::min(size, kSmbReserveCap));
  std::uint64_t asked = 0;  // the end of what has been asked for
  int queued = 0;
  // Two reads stay queued, so the helper begins each as soon as the one before has ended.
  auto ask = [&]() -> SmbClient::Reply<SmbClient::Done> {
    for (; queued < 2 && asked < size; ++queued) {
      const auto n = static_cast<std::uint32_t>(std::min(size - asked, kSmbChunkBytes));
      if (auto q = client.queue_read(ex, asked, n, limit); !q) return q;
      asked += n;
    }
    return SmbClient::Done{};
  };
  if (auto q = ask(); !q) co_return fail(smb_client_error_text(q.error()));
  while (offset < size) {
    auto got = co_await client.finish_read();
    --queued;
    if (!got) co_return fail(smb_client_error_text(got.error()));
    if (!*got) {
      co_return fail("chunk read timed out after " + duration_text(limit) + " (chunk " + std::to_string(chunks_done + 1) +
                     "/" + std::to_string(chunks_total) + ", " + std::to_string(size) + " bytes)");
    }
    const ReadChunk& chunk = **got;
    if (chunk.offset != offset) continue;  // asked for behind a short read: asked again below
    if (chunk.bytes.empty()) {
      // The file ended before the size the open reported: never hand on part of a file.
      co_return fail("short read: " + std::to_string(offset) + " of " + std::to_string(size) + " bytes");
    }
    // Fewer bytes than asked for: the rest is asked for from the new offset.
    if (chunk.bytes.size() < chunk.asked) asked = offset + chunk.bytes.size();
    // The next read is asked for before this one is copied out, so the helper never waits.
    auto q = ask();
    output.append(chunk.bytes);
    offset += chunk.bytes.size();
    ++chunks_done;
    store_chunks();
    if (!q) co_return fail(smb_client_error_text(q.error()));
    if (chunks_done == 1 && after_first_chunk) after_first_chunk();
  }
  store_chunks();
  co_return output;
}

asio::awaitable<Result<std::string, std::string>> close_with(SmbClient& client, std::string bytes) {
  auto closed = co_await client.close();
  if (!closed) co_return fail(smb_client_error_text(closed.error()));
  co_return std::move(bytes);
}

// The size of the file at `path` as the share tells it now, or the failure text.
asio::awaitable<Result<std::uint64_t, std::string>> size_now(SmbConnection& connection, std::string_view path) {
  auto unc = build_unc_path(connection.host, *connection.share, path);
  if (!unc) co_return fail(std::move(unc.error()));
  auto size = co_await ensure_client(connection).size_of(smb_url(*unc));
  if (!size) co_return fail(smb_client_error_text(size.error()));
  co_return *size;
}

}  // namespace

asio::awaitable<Result<std::string, std::string>> smb_read_file_chunked(SmbConnection& connection,
                                                                        std::string_view path,
                                                                        const SharedFetchStats& stats,
                                                                        std::uint64_t max_bytes) {
  auto size = co_await open_file(connection, path, max_bytes);
  if (!size) co_return fail(std::move(size.error()));
  SmbClient& client = ensure_client(connection);
  const std::function<void()> no_hook;
  auto bytes = co_await read_chunks(client, *size, stats, no_hook);
  if (!bytes) co_return bytes;
  // Named first: GCC 12 destroys a temporary inside co_await twice.
  auto closing = close_with(client, std::move(*bytes));
  co_return co_await std::move(closing);
}

asio::awaitable<DatabaseRead> smb_read_database(SmbConnection& connection, std::string_view path,
                                                const SharedFetchStats& stats, std::uint64_t max_bytes) {
  const std::string journal = db_journal_path(path), log = db_log_path(path);
  auto size = co_await open_file(connection, path, max_bytes);
  if (!size) co_return DatabaseRead{fail(std::move(size.error()))};
  SmbClient& client = ensure_client(connection);
  // A read that ends early leaves the file open: the helper's next open or its end closes it.
  auto head = co_await read_head(client, static_cast<std::uint32_t>(std::min<std::uint64_t>(*size, kDbHeaderBytes)));
  if (!head) co_return DatabaseRead{fail(std::move(head.error()))};
  const DbReadStart start{parse_db_header(*head), *size};
  // A look that fails on the network fails the read; nothing is read while the file is being
  // written, or while its log holds commits.
  bool log_pending = false, changed = false;
  if (start.header && start.header->wal) {
    auto pending = co_await smb_file_has_bytes(connection, log);
    if (!pending) co_return DatabaseRead{fail(std::move(pending.error()))};
    log_pending = *pending;
  }
  std::string bytes;
  if (!log_pending) {
    auto before = co_await smb_file_has_bytes(connection, journal);
    if (!before) co_return DatabaseRead{fail(std::move(before.error()))};
    changed = *before;
  }
  if (!log_pending && !changed) {
    const std::function<void()> hook = run_db_read_hook;
    auto read = co_await read_chunks(client, *size, stats, hook);
    if (!read) co_return DatabaseRead{std::move(read)};
    bytes = std::move(*read);
  }
  if (!bytes.empty()) {
    auto after = co_await smb_file_has_bytes(connection, journal);
    if (!after) co_return DatabaseRead{fail(std::move(after.error()))};
    auto head_after = co_await read_head(client, static_cast<std::uint32_t>(kDbHeaderBytes));
    if (!head_after) co_return DatabaseRead{fail(std::move(head_after.error()))};
    auto size_after = co_await size_now(connection, path);
    if (!size_after) co_return DatabaseRead{fail(std::move(size_after.error()))};
    changed = *after || !start.same_commit(bytes, *head_after, *size_after);
  }
  // Named first: GCC 12 destroys a temporary inside co_await twice.
  auto closing = close_with(client, std::move(bytes));
  auto closed = co_await std::move(closing);
  if (!closed || (!changed && !log_pending)) co_return DatabaseRead{std::move(closed)};
  co_return DatabaseRead{fail(std::string(log_pending ? "log pending" : "being written")), changed, log_pending};
}

asio::awaitable<Result<bool, std::string>> smb_file_has_bytes(SmbConnection& connection, std::string_view path) {
  if (!connection.share) co_return fail(std::string("not connected: connect_share first"));
  auto unc = build_unc_path(connection.host, *connection.share, path);
  if (!unc) co_return fail(std::move(unc.error()));
  const std::string url = smb_url(*unc);
  auto size = co_await ensure_client(connection).size_of(url);
  if (size) co_return *size > 0;
  std::string text = smb_client_error_text(size.error());
  if (is_network_error(text)) co_return fail(std::move(text));
  co_return false;
}

}  // namespace shelvix
