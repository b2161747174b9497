// The sqlite3 tool as the figure the library's statements are measured against: a statement as
// the tool can run it, and the tool printing what it selects as JSON.
#pragma once

#include <string>

#include "bench_support.h"
#include "db/collation.h"

namespace shelvix::bench {

// The tool knows no ICU order: it orders by the columns' own collation instead.
inline std::string for_the_tool(const std::string& sql) {
  std::string out = sql;
  const auto drop = [&](const std::string& text, const std::string& by) {
    for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at)) out.replace(at, text.size(), by);
  };
  drop(std::string(kSortKeyFunction) + "(", "(");
  drop(" COLLATE " + std::string(kCollationName), "");
  return out;
}

// The tool printing what `sql` selects from the database as JSON (to nowhere). False when it failed.
inline bool sqlite3_json(const std::string& db, const std::string& sql) {
  return run_quietly({"sqlite3", "-readonly", "-json", db, for_the_tool(sql)}) == 0;
}

}  // namespace shelvix::bench
