#include "smb/smb_read.h"

#include <asio/this_coro.hpp>

#include <cerrno>

#include "base/file_read.h"
#include "smb/smb_errors.h"
#include "smb/smb_limits.h"
#include "smb/smb_stats.h"

namespace shelvix {

static_assert(kSmbChunkBytes <= wire::kBufferBytes, "a chunk must fit the helper's buffer");

std::uint64_t smb_chunk_count(std::uint64_t size) {
  return size / kSmbChunkBytes + (size % kSmbChunkBytes ? 1 : 0);
}

asio::awaitable<Result<std::string, std::string>> smb_read_file_chunked(SmbConnection& connection,
                                                                        std::string_view path,
                                                                        const SharedFetchStats& stats,
                                                                        std::uint64_t max_bytes) {
  if (!connection.share) co_return fail(std::string("not connected: connect_share first"));
  auto unc = build_unc_path(connection.host, *connection.share, path);
  if (!unc) co_return fail(std::move(unc.error()));
  SmbClient& client = ensure_client(connection);

  auto opened = co_await client.open(smb_url(*unc));
  if (!opened) {
    if (opened.error().kind == SmbClientError::Kind::Errno && opened.error().code == EISDIR) {
      co_return fail(std::string("not a file"));
    }
    co_return fail(smb_client_error_text(opened.error()));
  }
  if (!opened->regular) co_return fail(std::string("not a file"));

  const std::uint64_t size = opened->size;
  if (size > max_bytes) co_return fail(std::string(kSmbTooLarge) + std::to_string(size));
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
  }

  auto closed = co_await client.close();
  if (!closed) co_return fail(smb_client_error_text(closed.error()));
  store_chunks();
  co_return output;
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
