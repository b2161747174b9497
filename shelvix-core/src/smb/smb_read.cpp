#include "smb/smb_read.h"

#include <asio/this_coro.hpp>

#include <cerrno>
#include <functional>
#include <optional>
#include <tuple>
#include <utility>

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

// What a chunked read gives: the bytes, or a failure text; or, for a watched read, word that the
// file or what it watched changed meanwhile.
struct ChunksRead {
  Result<std::string, std::string> bytes;
  bool changed = false;
};

// Says after each chunk whether the read goes on: true, false when something it watches changed,
// or the failure text.
using ChunkWatch = std::function<Result<bool, std::string>(const ReadChunk&)>;

// The whole open file of `size` bytes, in chunks, `watch` asked after each. A file that ends
// before `size` is a failure, or with a watch a change: it shrank while read.
asio::awaitable<ChunksRead> read_chunks(SmbClient& client, std::uint64_t size, const SharedFetchStats& stats,
                                        const ChunkWatch& watch) {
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
  const auto failed = [](std::string text) { return ChunksRead{fail(std::move(text))}; };
  if (auto q = ask(); !q) co_return failed(smb_client_error_text(q.error()));
  while (offset < size) {
    auto got = co_await client.finish_read();
    --queued;
    if (!got) co_return failed(smb_client_error_text(got.error()));
    if (!*got) {
      co_return failed("chunk read timed out after " + duration_text(limit) + " (chunk " +
                       std::to_string(chunks_done + 1) + "/" + std::to_string(chunks_total) + ", " +
                       std::to_string(size) + " bytes)");
    }
    const ReadChunk& chunk = **got;
    if (chunk.offset != offset) continue;  // asked for behind a short read: asked again below
    if (chunk.bytes.empty()) {
      // The file ended before the size the open reported: never hand on part of a file.
      if (watch) co_return ChunksRead{fail(std::string("shrank while read")), true};
      co_return failed("short read: " + std::to_string(offset) + " of " + std::to_string(size) + " bytes");
    }
    // Fewer bytes than asked for: the rest is asked for from the new offset.
    if (chunk.bytes.size() < chunk.asked) asked = offset + chunk.bytes.size();
    // The next read is asked for before this one is copied out, so the helper never waits.
    auto q = ask();
    output.append(chunk.bytes);
    offset += chunk.bytes.size();
    ++chunks_done;
    store_chunks();
    if (!q) co_return failed(smb_client_error_text(q.error()));
    if (watch) {
      auto go_on = watch(chunk);
      if (!go_on) co_return failed(std::move(go_on.error()));
      if (!*go_on) co_return ChunksRead{fail(std::string("changed while read")), true};
    }
  }
  store_chunks();
  co_return ChunksRead{std::move(output)};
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

// A file beside the database (or the database's own header), whole or its first `n` bytes,
// closed again; empty when it has gone meanwhile, a change when it shrank while read. Like
// look_at, for a connection on its share (smb_read_database checks).
asio::awaitable<ChunksRead> read_beside(SmbConnection& connection, std::string_view path, std::uint64_t max_bytes,
                                        std::optional<std::uint32_t> n = std::nullopt) {
  const auto failed = [](std::string text) { return ChunksRead{fail(std::move(text))}; };
  auto unc = build_unc_path(connection.host, *connection.share, path);
  if (!unc) co_return failed(std::move(unc.error()));
  SmbClient& client = ensure_client(connection);
  auto opened = co_await client.open(smb_url(*unc));
  if (!opened) {
    if (opened.error().kind == SmbClientError::Kind::Errno && opened.error().code == ENOENT) co_return ChunksRead{std::string()};
    co_return failed(smb_client_error_text(opened.error()));
  }
  if (!opened->regular) co_return failed(std::string(path) + " is not a file");
  if (opened->size > max_bytes) co_return failed(std::string(kSmbTooLarge) + std::to_string(opened->size));
  // Named, not temporaries inside co_await: GCC 12 destroys such temporaries twice.
  const SharedFetchStats no_stats;
  const ChunkWatch shrinking = [](const ReadChunk&) -> Result<bool, std::string> { return true; };
  ChunksRead read{std::string()};
  if (n) {
    read.bytes = co_await read_head(client, static_cast<std::uint32_t>(std::min<std::uint64_t>(*n, opened->size)));
  } else {
    read = co_await read_chunks(client, opened->size, no_stats, shrinking);
  }
  if (!read.bytes) co_return read;
  // Named first: GCC 12 destroys a temporary inside co_await twice.
  auto closing = close_with(client, std::move(*read.bytes));
  auto closed = co_await std::move(closing);
  co_return ChunksRead{std::move(closed)};
}

// How the watched journal looked after a chunk, as look_at tells a file: a look that failed on
// the network is the failure, one the server refused is no file.
Result<FileLook, std::string> journal_seen(const ReadChunk& chunk) {
  if (!chunk.watched) return fail(std::string("the journal was not watched"));
  const WatchedLook& w = *chunk.watched;
  if (w.there) return FileLook{true, w.size};
  if (w.err && w.err != ENOENT) {
    std::string text = smb_client_error_text(SmbClientError{SmbClientError::Kind::Errno, w.err});
    if (is_network_error(text)) return fail(std::move(text));
  }
  return FileLook{};
}

}  // namespace

asio::awaitable<Result<std::string, std::string>> smb_read_file_chunked(SmbConnection& connection,
                                                                        std::string_view path,
                                                                        const SharedFetchStats& stats,
                                                                        std::uint64_t max_bytes) {
  auto size = co_await open_file(connection, path, max_bytes);
  if (!size) co_return fail(std::move(size.error()));
  SmbClient& client = ensure_client(connection);
  const ChunkWatch no_watch;
  auto read = co_await read_chunks(client, *size, stats, no_watch);
  if (!read.bytes) co_return std::move(read.bytes);
  // Named first: GCC 12 destroys a temporary inside co_await twice.
  auto closing = close_with(client, std::move(*read.bytes));
  co_return co_await std::move(closing);
}

asio::awaitable<DatabaseRead> smb_read_database(SmbConnection& connection, std::string_view path,
                                                const SharedFetchStats& stats, std::uint64_t max_bytes) {
  if (!connection.share) co_return DatabaseRead{fail(std::string("not connected: connect_share first"))};
  const auto failed = [](std::string text) { return DatabaseRead{fail(std::move(text))}; };
  const DatabaseRead changed{fail(std::string("being written")), true};
  const std::string journal = db_journal_path(path), log = db_log_path(path);
  // No lock can be had over SMB: the change counter is read before the first look and after the
  // last, and the journal is looked at after each chunk (DbReadStart says why).
  run_db_read_hook(DbReadPoint::Start, false);
  DbReadStart start;
  {
    auto first = co_await read_beside(connection, path, max_bytes, kDbHeaderBytes);
    if (first.changed) co_return changed;
    if (!first.bytes) co_return failed(std::move(first.bytes.error()));
    start.first_header = parse_db_header(*first.bytes);
  }
  auto looked = co_await look_at_database(connection, path);
  if (!looked) co_return failed(std::move(looked.error()));
  start.look = *looked;
  run_db_read_hook(DbReadPoint::Looked, false);
  DbFiles files;
  const std::tuple<bool, std::string_view, std::string*> beside[] = {
      {start.look.log.has_bytes(), log, &files.log}, {start.look.journal.has_bytes(), journal, &files.journal}};
  for (const auto& [wanted, from, into] : beside) {
    if (!wanted) continue;
    auto read = co_await read_beside(connection, from, max_bytes);
    if (read.changed) co_return changed;
    if (!read.bytes) co_return failed(std::move(read.bytes.error()));
    *into = std::move(*read.bytes);
  }
  run_db_read_hook(DbReadPoint::Beside, false);

  auto size = co_await open_file(connection, path, max_bytes);
  if (!size) co_return failed(std::move(size.error()));
  SmbClient& client = ensure_client(connection);
  // A read that ends early leaves the file open: the helper's next open or its end closes it.
  auto journal_unc = build_unc_path(connection.host, *connection.share, journal);
  if (!journal_unc) co_return failed(std::move(journal_unc.error()));
  // Named first: GCC 12 destroys a temporary inside co_await twice.
  const std::string journal_url = smb_url(*journal_unc);
  auto watching = co_await client.watch(journal_url);
  if (!watching) co_return failed(smb_client_error_text(watching.error()));
  auto head = co_await read_head(client, static_cast<std::uint32_t>(std::min<std::uint64_t>(*size, kDbHeaderBytes)));
  if (!head) co_return failed(std::move(head.error()));
  start.header = parse_db_header(*head);
  bool first_chunk = true;
  const ChunkWatch watch = [&](const ReadChunk& chunk) -> Result<bool, std::string> {
    if (std::exchange(first_chunk, false)) run_db_read_hook(DbReadPoint::FirstChunk, false);
    auto seen = journal_seen(chunk);
    if (!seen) return fail(std::move(seen.error()));
    return start.journal_stands(*seen);
  };
  auto read = co_await read_chunks(client, *size, stats, watch);
  if (read.changed) co_return changed;
  if (!read.bytes) co_return failed(std::move(read.bytes.error()));
  run_db_read_hook(DbReadPoint::FileRead, false);
  auto head_after = co_await read_head(client, static_cast<std::uint32_t>(kDbHeaderBytes));
  if (!head_after) co_return failed(std::move(head_after.error()));
  // Named first: GCC 12 destroys a temporary inside co_await twice.
  auto closing = close_with(client, std::move(*read.bytes));
  auto closed = co_await std::move(closing);
  if (!closed) co_return failed(std::move(closed.error()));
  files.file = std::move(*closed);

  std::string log_head;
  if (!files.log.empty()) {
    auto again = co_await read_beside(connection, log, max_bytes, kLogHeaderBytes);
    if (again.changed) co_return changed;
    if (!again.bytes) co_return failed(std::move(again.bytes.error()));
    log_head = std::move(*again.bytes);
  }
  auto after = co_await look_at_database(connection, path);
  if (!after) co_return failed(std::move(after.error()));
  run_db_read_hook(DbReadPoint::LookedAfter, false);
  auto last = co_await read_beside(connection, path, max_bytes, kDbHeaderBytes);
  if (last.changed) co_return changed;
  if (!last.bytes) co_return failed(std::move(last.bytes.error()));
  if (!start.one_state(files, *after, *head_after, log_head, *last.bytes)) co_return changed;
  co_return DatabaseRead{std::move(files)};
}

}  // namespace shelvix
