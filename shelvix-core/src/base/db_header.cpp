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

bool DbReadStart::one_state(const DbFiles& files, const DbLook& after, std::string_view header_after,
                            std::string_view log_header_after) const {
  if (after != look || files.file.size() != look.file.size) return false;
  if (files.journal.size() != (look.journal.has_bytes() ? look.journal.size : 0)) return false;
  if (files.log.size() != (look.log.has_bytes() ? look.log.size : 0)) return false;
  if (!files.log.empty() && log_header_after != std::string_view(files.log).substr(0, kLogHeaderBytes)) return false;
  if (!header) return true;
  const auto in_bytes = parse_db_header(files.file);
  const auto header_now = parse_db_header(header_after);
  return in_bytes && header_now && in_bytes->change_counter == header->change_counter &&
         header_now->change_counter == header->change_counter;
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
