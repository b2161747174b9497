#include "base/db_header.h"

#include <mutex>
#include <string_view>

namespace shelvix {
namespace {

constexpr std::string_view kMagic{"SQLite format 3\0", 16};

std::mutex hook_lock;
std::function<void()> read_hook;

std::uint32_t big_endian_32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

}  // namespace

std::optional<DbHeader> parse_db_header(std::string_view bytes) {
  if (bytes.size() < kDbHeaderBytes || !bytes.starts_with(kMagic)) return std::nullopt;
  // Bytes 18 and 19 are the write and read versions; bytes 24 to 27 the change counter.
  return DbHeader{big_endian_32(bytes, 24), bytes[18] == 2 || bytes[19] == 2};
}

bool DbReadStart::same_commit(std::string_view bytes, std::string_view header_after, std::uint64_t size_after) const {
  if (!header) return true;
  if (bytes.size() != size || size_after != size) return false;
  const auto in_bytes = parse_db_header(bytes);
  const auto after = parse_db_header(header_after);
  return in_bytes && after && in_bytes->change_counter == header->change_counter &&
         after->change_counter == header->change_counter;
}

void set_db_read_hook_for_tests(std::function<void()> hook) {
  std::lock_guard lock(hook_lock);
  read_hook = std::move(hook);
}

void run_db_read_hook() {
  std::function<void()> hook;
  {
    std::lock_guard lock(hook_lock);
    hook = read_hook;
  }
  if (hook) hook();
}

}  // namespace shelvix
