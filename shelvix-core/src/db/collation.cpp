#include "db/collation.h"

#include <unicode/ucol.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstring>

namespace shelvix {
namespace {

// Secondary strength: accents count after the letters, letter case not at all. Root, not the
// machine's language, so that every computer lists a library alike. Ordering only reads it, which
// ICU allows from any number of threads.
const UCollator* collator() {
  static const UCollator* const root = []() -> const UCollator* {
    UErrorCode status = U_ZERO_ERROR;
    UCollator* c = ucol_open("", &status);
    if (U_FAILURE(status)) {
      ucol_close(c);
      return nullptr;
    }
    ucol_setStrength(c, UCOL_SECONDARY);
    return c;
  }();
  return root;
}

// The key of `text` into `key`, without ICU's closing zero byte; false without a collator.
bool make_key(std::string_view text, std::string& key) {
  const UCollator* c = collator();
  if (!c) return false;
  thread_local std::u16string utf16;
  utf16.resize(text.size() + 1);  // never more UTF-16 units than UTF-8 bytes
  std::int32_t units = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(utf16.data(), static_cast<std::int32_t>(utf16.size()), &units, text.data(),
                       static_cast<std::int32_t>(text.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) units = 0;
  key.resize(static_cast<std::size_t>(units) * 3 + 16);
  for (;;) {
    const std::int32_t n = ucol_getSortKey(c, utf16.data(), units, reinterpret_cast<std::uint8_t*>(key.data()),
                                           static_cast<std::int32_t>(key.size()));
    if (n <= static_cast<std::int32_t>(key.size())) {
      key.resize(n > 0 ? static_cast<std::size_t>(n) - 1 : 0);
      return true;
    }
    key.resize(static_cast<std::size_t>(n));
  }
}

void sort_key_function(sqlite3_context* ctx, int, sqlite3_value** args) {
  sqlite3_value* value = args[0];
  thread_local std::string key;
  if (sqlite3_value_type(value) != SQLITE_TEXT) {
    sqlite3_result_value(ctx, value);
    return;
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
  const std::string_view view(text ? text : "", static_cast<std::size_t>(sqlite3_value_bytes(value)));
  if (!make_key(view, key)) {
    sqlite3_result_value(ctx, value);
    return;
  }
  sqlite3_result_blob64(ctx, key.data(), key.size(), SQLITE_TRANSIENT);
}

int compare(void*, int n1, const void* a, int n2, const void* b) {
  const UCollator* c = collator();
  if (!c) {
    const int cmp = std::memcmp(a, b, static_cast<std::size_t>(std::min(n1, n2)));
    return cmp ? cmp : n1 - n2;
  }
  // Read as UTF-8 where they lie: nothing is converted.
  UErrorCode status = U_ZERO_ERROR;
  return ucol_strcollUTF8(c, static_cast<const char*>(a), n1, static_cast<const char*>(b), n2, &status);
}

}  // namespace

std::string sort_key_sql(std::string_view expression) {
  return std::string(kSortKeyFunction) + "(" + std::string(expression) + ")";
}

std::string collated_sql(std::string_view expression) {
  return std::string(expression) + " COLLATE " + std::string(kCollationName);
}

int register_calibre_order(sqlite3* db) {
  // Only our own statements call the function: never a view or trigger of the library's file.
  const int rc = sqlite3_create_function_v2(db, std::string(kSortKeyFunction).c_str(), 1,
                                            SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY, nullptr,
                                            sort_key_function, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return rc;
  return sqlite3_create_collation_v2(db, std::string(kCollationName).c_str(), SQLITE_UTF8, nullptr, compare, nullptr);
}

}  // namespace shelvix
