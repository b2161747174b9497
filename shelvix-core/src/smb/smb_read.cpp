#include "smb/smb_read.h"

#include <asio/this_coro.hpp>

#include <cerrno>
#include <functional>
#include <optional>
#include <tuple>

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

// How `path` looks on the share now; a file the server does not tell of is no file. A failure on
// the network is the failure.
asio::awaitable<Result<FileLook, std::string>> look_at(SmbConnection& connection, std::string_view path) {
  auto unc = build_unc_path(connection.host, *connection.share, path);
  if (!unc) co_return fail(std::move(unc.error()));
  auto st = co_await ensure_client(connection).stat(smb_url(*unc));
  if (st) co_return FileLook{true, st->size, st->modified_ns, st->changed_ns};
  std::string text = smb_client_error_text(st.error());
  if (is_network_error(text)) co_return fail(std::move(text));
  co_return FileLook{};
}

asio::awaitable<Result<DbLook, std::string>> look_at_database(SmbConnection& connection, std::string_view path) {
  DbLook look;
  const std::pair<FileLook*, std::string> files[] = {
      {&look.file, std::string(path)}, {&look.journal, db_journal_path(path)}, {&look.log, db_log_path(path)}};
  for (const auto& [slot, at] : files) {
    auto seen = co_await look_at(connection, at);
    if (!seen) co_return fail(std::move(seen.error()));
    *slot = *seen;
  }
  co_return look;
}

// A journal or log beside the database, whole or its first `n` bytes, closed again; empty when it
// has gone meanwhile. Like look_at, for a connection on its share (smb_read_database checks).
asio::awaitable<Result<std::string, std::string>> read_beside(SmbConnection& connection, std::string_view path,
                                                              std::uint64_t max_bytes,
                                                              std::optional<std::uint32_t> n = std::nullopt) {
  auto unc = build_unc_path(connection.host, *connection.share, path);
  if (!unc) co_return fail(std::move(unc.error()));
  SmbClient& client = ensure_client(connection);
  auto opened = co_await client.open(smb_url(*unc));
  if (!opened) {
    if (opened.error().kind == SmbClientError::Kind::Errno && opened.error().code == ENOENT) co_return std::string();
    co_return fail(smb_client_error_text(opened.error()));
  }
  if (!opened->regular) co_return fail(std::string(path) + " is not a file");
  if (opened->size > max_bytes) co_return fail(std::string(kSmbTooLarge) + std::to_string(opened->size));
  // Named, not temporaries inside co_await: GCC 12 destroys such temporaries twice.
  const SharedFetchStats no_stats;
  const std::function<void()> no_hook;
  Result<std::string, std::string> bytes = std::string();
  if (n) {
    bytes = co_await read_head(client, static_cast<std::uint32_t>(std::min<std::uint64_t>(*n, opened->size)));
  } else {
    bytes = co_await read_chunks(client, opened->size, no_stats, no_hook);
  }
  if (!bytes) co_return bytes;
  // Named first: GCC 12 destroys a temporary inside co_await twice.
  auto closing = close_with(client, std::move(*bytes));
  co_return co_await std::move(closing);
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
  if (!connection.share) co_return DatabaseRead{fail(std::string("not connected: connect_share first"))};
  auto looked = co_await look_at_database(connection, path);
  if (!looked) co_return DatabaseRead{fail(std::move(looked.error()))};
  DbReadStart start{*looked, std::nullopt};
  DbFiles files;
  const std::tuple<bool, std::string, std::string*> beside[] = {
      {start.look.log.has_bytes(), db_log_path(path), &files.log},
      {start.look.journal.has_bytes(), db_journal_path(path), &files.journal}};
  for (const auto& [wanted, from, into] : beside) {
    if (!wanted) continue;
    auto read = co_await read_beside(connection, from, max_bytes);
    if (!read) co_return DatabaseRead{fail(std::move(read.error()))};
    *into = std::move(*read);
  }

  auto size = co_await open_file(connection, path, max_bytes);
  if (!size) co_return DatabaseRead{fail(std::move(size.error()))};
  SmbClient& client = ensure_client(connection);
  // A read that ends early leaves the file open: the helper's next open or its end closes it.
  auto head = co_await read_head(client, static_cast<std::uint32_t>(std::min<std::uint64_t>(*size, kDbHeaderBytes)));
  if (!head) co_return DatabaseRead{fail(std::move(head.error()))};
  start.header = parse_db_header(*head);
  const std::function<void()> hook = run_db_read_hook;
  auto read = co_await read_chunks(client, *size, stats, hook);
  if (!read) co_return DatabaseRead{fail(std::move(read.error()))};
  auto head_after = co_await read_head(client, static_cast<std::uint32_t>(kDbHeaderBytes));
  if (!head_after) co_return DatabaseRead{fail(std::move(head_after.error()))};
  // Named first: GCC 12 destroys a temporary inside co_await twice.
  auto closing = close_with(client, std::move(*read));
  auto closed = co_await std::move(closing);
  if (!closed) co_return DatabaseRead{fail(std::move(closed.error()))};
  files.file = std::move(*closed);

  std::string log_head;
  if (!files.log.empty()) {
    auto again = co_await read_beside(connection, db_log_path(path), max_bytes, kLogHeaderBytes);
    if (!again) co_return DatabaseRead{fail(std::move(again.error()))};
    log_head = std::move(*again);
  }
  auto after = co_await look_at_database(connection, path);
  if (!after) co_return DatabaseRead{fail(std::move(after.error()))};
  if (!start.one_state(files, *after, *head_after, log_head)) {
    co_return DatabaseRead{fail(std::string("being written")), true};
  }
  co_return DatabaseRead{std::move(files)};
}

}  // namespace shelvix
