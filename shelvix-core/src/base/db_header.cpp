#include "base/db_header.h"

#include <mutex>
#include <string_view>

namespace shelvix {
namespace {

constexpr std::string_view kMagic{"SQLite format 3\0", 16};

// SQLite's longest path on Unix: a longer name is none.
constexpr std::uint32_t kMaxSuperJournalName = 512;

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
                            std::string_view log_header_after, std::string_view header_last) const {
  if (after.file != look.file || after.log != look.log || files.file.size() != look.file.size) return false;
  if (files.log.size() != (look.log.has_bytes() ? look.log.size : 0)) return false;
  if (!files.log.empty() && log_header_after != std::string_view(files.log).substr(0, kLogHeaderBytes)) return false;
  if (!locked) {
    if (after.journal != look.journal) return false;
    if (files.journal.size() != (look.journal.has_bytes() ? look.journal.size : 0)) return false;
  }
  if (!header) return true;
  const auto same_counter = [&](const std::optional<DbHeader>& h) {
    return h && h->change_counter == header->change_counter;
  };
  if (!same_counter(parse_db_header(files.file)) || !same_counter(parse_db_header(header_after))) return false;
  return locked || (same_counter(first_header) && same_counter(parse_db_header(header_last)));
}

std::optional<std::string> super_journal_name(std::string_view journal) {
  // The end of a journal that names one: the name, its length and checksum (big-endian), the
  // magic. SQLite takes the name only when all of them are right, and up to its first NUL.
  constexpr std::size_t kTail = 16;
  if (journal.size() < kTail || journal.substr(journal.size() - 8) != kJournalMagic) return std::nullopt;
  const std::uint32_t len = big_endian_32(journal, journal.size() - 16);
  const std::uint32_t sum = big_endian_32(journal, journal.size() - 12);
  if (len == 0 || len > journal.size() - kTail || len > kMaxSuperJournalName) return std::nullopt;
  const std::string_view name = journal.substr(journal.size() - kTail - len, len);
  // The writer sums its name's bytes as its platform's char: signed on x86, unsigned on ARM.
  std::uint32_t as_signed = sum, as_unsigned = sum;
  for (const char c : name) {
    as_signed -= static_cast<std::uint32_t>(static_cast<int>(static_cast<signed char>(c)));
    as_unsigned -= static_cast<std::uint32_t>(static_cast<unsigned char>(c));
  }
  if (as_signed != 0 && as_unsigned != 0) return std::nullopt;
  return std::string(name.substr(0, name.find('\0')));
}

namespace {

std::mutex hook_lock;
std::function<void(DbReadPoint, bool)> read_hook;

}  // namespace

void set_db_read_point_hook_for_tests(std::function<void(DbReadPoint, bool)> hook) {
  std::lock_guard lock(hook_lock);
  read_hook = std::move(hook);
}

void set_db_read_hook_for_tests(std::function<void()> hook) {
  if (!hook) return set_db_read_point_hook_for_tests({});
  set_db_read_point_hook_for_tests([hook = std::move(hook)](DbReadPoint point, bool) {
    if (point == DbReadPoint::FirstChunk) hook();
  });
}

void run_db_read_hook(DbReadPoint point, bool locked) {
  std::function<void(DbReadPoint, bool)> hook;
  {
    std::lock_guard lock(hook_lock);
    hook = read_hook;
  }
  if (hook) hook(point, locked);
}

}  // namespace shelvix
