// The library entry points through the C interface on generated libraries, each timed cold (the
// byte cache bypassed) and warm (answered from it), beside the sqlite3 tool running the same
// statement on the same file with -json output (ordering by the columns' own collation where we
// order by ICU sort keys); then the peak memory of one cold book list; then loads at once of the
// largest library while a writer keeps a large log beside it.
//
//   build/bin/shelvix_library_bench [--runs N] [--sizes 5000,50000,100000] [--only NAME-PREFIX]
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "bench_support.h"
#include "calibre_fixture.h"
#include "db/books.h"
#include "db/browse.h"
#include "db/search.h"
#include "sandbox.h"
#include "shelvix_ffi.h"
#include "sqlite_tool.h"

namespace fs = std::filesystem;
using shelvix::Json;

namespace {

using shelvix::bench::Clock;

double median_ms(int runs, const std::function<void()>& f) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    f();
    ms.push_back(shelvix::bench::ms_since(start));
  }
  return shelvix::bench::median(ms);
}

// Runs a reply-giving call, checks it is an "ok" reply and frees it.
void call_ok(const char* what, char* reply) {
  if (!reply || std::strncmp(reply, "{\"ok\":", 6) != 0) {
    std::fprintf(stderr, "%s failed: %.300s\n", what, reply ? reply : "(null)");
    std::exit(1);
  }
  ffi_free_string(reply);
}

// The sqlite3 tool: exit status 0 when the statement ran.
bool run_sqlite3(const fs::path& db, const std::string& sql, const std::vector<std::string>& params) {
  std::vector<std::string> args = {"sqlite3", "-readonly", "-json"};
  for (std::size_t i = 0; i < params.size(); ++i) {
    args.push_back("-cmd");
    std::string quoted = "'";
    for (char c : params[i]) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    args.push_back(".parameter set ?" + std::to_string(i + 1) + " " + quoted + "'");
  }
  args.push_back(db.string());
  args.push_back(sql);
  return shelvix::bench::run_quietly(std::move(args)) == 0;
}

struct Case {
  std::string name;
  std::function<char*(const char* config)> call;
  std::string sql;
  std::vector<std::string> params;
  std::string tool_sql = {};  // what the tool runs where it cannot run ours
};

// A search through the entry point, and the same statement for the tool.
Case search_case(const std::string& name, const Json& request) {
  const auto statement = shelvix::build_search(shelvix::read_search_params(request));
  return {name, [text = shelvix::print_json(request)](const char* c) { return ffi_search(c, text.c_str()); },
          statement.sql(), statement.params};
}

std::vector<Case> cases_for(std::int64_t some_id) {
  using shelvix::BrowseMode;
  const std::string details_id = std::to_string(some_id);
  std::vector<Case> cases = {
      {"list_books", [](const char* c) { return ffi_list_books(c, "", 0, 0, 0); }, shelvix::book_list_sql(false, {}), {}},
      {"list_books by date", [](const char* c) { return ffi_list_books(c, "", 0, 0, 1); },
       shelvix::book_list_sql(false, {false, false, true}), {}},
      {"list_books by author", [](const char* c) { return ffi_list_books(c, "", 0, 1, 0); },
       shelvix::book_list_sql(false, {false, true, false}), {}},
      {"list_books filter", [](const char* c) { return ffi_list_books(c, "the", 0, 0, 0); },
       shelvix::book_list_sql(true, {}), {"%the%", "%the%"}},
      // The tool lacks Calibre's collations, which SQLite wants for count(*) as it weighs every
      // index: counting the ids scans the same index without asking.
      {"book_count", [](const char* c) { return ffi_book_count(c); }, std::string(shelvix::kBookCountSql), {},
       "SELECT count(id) FROM books"},
      {"book_details", [some_id](const char* c) { return ffi_book_details(c, some_id); },
       std::string(shelvix::kBookDetailsSql), {details_id}},
      {"browse authors", [](const char* c) { return ffi_browse(c, "authors", 0, 0); },
       shelvix::browse_sql({BrowseMode::Kind::Authors}, false, false), {}},
      {"browse series", [](const char* c) { return ffi_browse(c, "series", 0, 1); },
       shelvix::browse_sql({BrowseMode::Kind::Series}, false, true), {}},
      {"browse tags", [](const char* c) { return ffi_browse(c, "tags", 0, 0); },
       shelvix::browse_sql({BrowseMode::Kind::Tags}, false, false), {}},
      {"browse author_books", [](const char* c) { return ffi_browse(c, "author_books:1", 0, 0); },
       shelvix::browse_sql({BrowseMode::Kind::AuthorBooks}, false, false), {"1"}},
  };
  // The search dialog's field prefixes, its free text and a filter.
  for (const auto& [name, request] : std::vector<std::pair<std::string, Json>>{
           {"search tag:", {{"query", "tag:Fantasy"}}},
           {"search title:", {{"query", "title:Kingdom"}}},
           {"search author:", {{"query", "author:Zola"}}},
           {"search series:", {{"query", "series:Iron"}}},
           {"search publisher:", {{"query", "publisher:Orbit"}}},
           {"search comments:", {{"query", "comments:Kingdom"}}},
           {"search free text", {{"query", "Kingdom"}}},
           {"search tag filter", {{"tag", "Fantasy"}}},
       }) {
    cases.push_back(search_case(name, request));
  }
  return cases;
}

std::string local_config(const fs::path& root, bool fresh, bool diag = false) {
  Json c = {{"source", "local"}, {"local_dir", root.string()}};
  if (fresh) c["fresh"] = "1";
  if (diag) c["diag"] = "1";
  return shelvix::print_json(c);
}

// Where the time of one cold book list goes, by its load diagnostics.
void print_cold_stages(std::size_t n, const fs::path& root) {
  const auto start = Clock::now();
  call_ok("list_books", ffi_list_books(local_config(root, true, true).c_str(), "", 0, 0, 0));
  const double total = shelvix::bench::ms_since(start);
  char* reply = ffi_last_diag();
  const auto diag = shelvix::parse_json(reply ? reply : "");
  ffi_free_string(reply);
  if (!diag || !diag->contains("ok")) return;
  const Json& d = (*diag)["ok"];
  std::printf("%-8zu %-20s read %s ms, open %s ms, query and reply %s ms, of %.1f ms\n", n, "cold list stages",
              d.value("read_ms", Json()).dump().c_str(), d.value("open_ms", Json()).dump().c_str(),
              d.value("query_ms", Json()).dump().c_str(), total);
}

// In a process of its own: the peak resident memory of the tool printing the book list of the
// library (its only child, started while this process is small: a child's peak counts what it
// shared at its start), then that of one cold book list of ours.
int peak_rss_child(const char* root) {
  const bool tool_ok =
      run_sqlite3(fs::path(root) / "metadata.db", shelvix::bench::for_the_tool(shelvix::book_list_sql(false, {})), {});
  rusage children{};
  getrusage(RUSAGE_CHILDREN, &children);
  const long before = shelvix::bench::peak_resident_kib();
  call_ok("list_books", ffi_list_books(local_config(root, true).c_str(), "", 0, 0, 0));
  std::printf("%ld %ld %ld\n", before, shelvix::bench::peak_resident_kib(), tool_ok ? children.ru_maxrss : 0L);
  return 0;
}

struct PeakRss {
  long before = 0, peak = 0, tool = 0;
};

PeakRss measure_peak_rss(const char* self, const fs::path& root) {
  const std::string command = std::string(self) + " --peak-rss '" + root.string() + "'";
  FILE* p = popen(command.c_str(), "r");
  PeakRss out;
  if (!p || std::fscanf(p, "%ld %ld %ld", &out.before, &out.peak, &out.tool) != 3) std::fprintf(stderr, "peak measurement failed\n");
  if (p) pclose(p);
  return out;
}

// The process's peak resident memory so far, from /proc/self/status (VmHWM), in KiB.
long vm_hwm_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// Calibre open after large changes: its connection in WAL mode stays open (the last one to close
// would checkpoint the log into the file and remove it) and never checkpoints, so every commit
// of its rewrites of every description stays in the log.
class LargeLogWriter {
 public:
  LargeLogWriter(const fs::path& db, int rewrites) {
    if (sqlite3_open(db.c_str(), &db_) != SQLITE_OK) fail("open");
    exec("PRAGMA journal_mode=wal");
    exec("PRAGMA wal_autocheckpoint=0");
    for (int i = 0; i < rewrites; ++i)
      exec(i % 2 ? "UPDATE comments SET text = substr(text, 2)" : "UPDATE comments SET text = ' ' || text");
  }
  ~LargeLogWriter() { sqlite3_close(db_); }
  LargeLogWriter(const LargeLogWriter&) = delete;
  LargeLogWriter& operator=(const LargeLogWriter&) = delete;

 private:
  void exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(sql);
  }
  [[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "writer: %s: %s\n", what, sqlite3_errmsg(db_));
    std::exit(1);
  }
  sqlite3* db_ = nullptr;
};

// In a process of its own: `n` book lists at once, as the front end asks (not fresh), of a
// library this process has not read yet. Prints the wall time in ms, then VmHWM in KiB after
// the loads and before them.
int loads_at_once_child(int n, const char* root) {
  const long before = vm_hwm_kib();
  const std::string config = local_config(root, false);
  const auto start = Clock::now();
  std::vector<std::thread> loads;
  for (int i = 0; i < n; ++i)
    loads.emplace_back([&] { call_ok("list_books", ffi_list_books(config.c_str(), "", 0, 0, 0)); });
  for (auto& t : loads) t.join();
  std::printf("%.1f %ld %ld\n", shelvix::bench::ms_since(start), vm_hwm_kib(), before);
  return 0;
}

// In a process of its own: `n` sqlite3 tools at once printing the same book list from the same
// files (the log read through the writer's -shm). Prints the wall time in ms and the largest
// tool's peak in KiB.
int tools_at_once_child(int n, const char* root) {
  const std::string sql = shelvix::bench::for_the_tool(shelvix::book_list_sql(false, {}));
  const auto start = Clock::now();
  std::vector<std::thread> tools;
  bool all_ok = true;
  std::vector<char> ok(static_cast<std::size_t>(n), 0);
  for (int i = 0; i < n; ++i)
    tools.emplace_back(
        [&, i] { ok[static_cast<std::size_t>(i)] = run_sqlite3(fs::path(root) / "metadata.db", sql, {}); });
  for (auto& t : tools) t.join();
  for (char o : ok) all_ok &= o != 0;
  rusage children{};
  getrusage(RUSAGE_CHILDREN, &children);
  std::printf("%.1f %ld\n", all_ok ? shelvix::bench::ms_since(start) : -1.0, children.ru_maxrss);
  return 0;
}

struct Round {
  double ms = -1;
  long peak_kib = 0, before_kib = 0;
};

Round run_child(const char* self, const char* what, int n, const fs::path& root) {
  const std::string command = std::string(self) + " " + what + " " + std::to_string(n) + " '" + root.string() + "'";
  Round out;
  FILE* p = popen(command.c_str(), "r");
  if (!p || std::fscanf(p, "%lf %ld %ld", &out.ms, &out.peak_kib, &out.before_kib) < 2)
    std::fprintf(stderr, "%s failed\n", what);
  if (p) pclose(p);
  return out;
}

// Loads at once of the library while a writer keeps a large log beside it: each round in a
// process of its own, so that rounds do not share memory or the byte cache.
void print_loads_with_large_log(const char* self, const fs::path& root, int runs) {
  const LargeLogWriter writer(root / "metadata.db", 4);
  const double db_mib = static_cast<double>(fs::file_size(root / "metadata.db")) / (1 << 20);
  const double log_mib = static_cast<double>(fs::file_size(root / "metadata.db-wal")) / (1 << 20);
  std::printf(
      "\nBook lists at once of %s (metadata.db %.1f MiB) with a %.1f MiB -wal, its writer open; median of %d\n"
      "rounds, each in a process of its own. ours: not fresh, as the front end asks; peak: the process's\n"
      "VmHWM. sqlite3: as many tools at once, same files; peak: the largest tool's.\n",
      root.filename().c_str(), db_mib, log_mib, runs);
  std::printf("%-10s %10s %12s %12s %12s\n", "at once", "ours ms", "ours MiB", "sqlite3 ms", "sqlite3 MiB");
  for (int n : {1, 8}) {
    std::vector<double> ours_ms, ours_mib, tool_ms, tool_mib;
    for (int r = 0; r < runs; ++r) {
      const Round ours = run_child(self, "--loads-at-once", n, root);
      const Round tool = run_child(self, "--tools-at-once", n, root);
      ours_ms.push_back(ours.ms);
      ours_mib.push_back(ours.peak_kib / 1024.0);
      tool_ms.push_back(tool.ms);
      tool_mib.push_back(tool.peak_kib / 1024.0);
    }
    using shelvix::bench::median;
    std::printf("%-10d %10.1f %12.1f %12.1f %12.1f\n", n, median(ours_ms), median(ours_mib), median(tool_ms),
                median(tool_mib));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--peak-rss") == 0) return peak_rss_child(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "--loads-at-once") == 0)
    return loads_at_once_child(std::atoi(argv[2]), argv[3]);
  if (argc == 4 && std::strcmp(argv[1], "--tools-at-once") == 0)
    return tools_at_once_child(std::atoi(argv[2]), argv[3]);
  int runs = 5;
  std::string only;
  std::vector<std::size_t> sizes = {5000, 50000, 100000};
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
    if (std::strcmp(argv[i], "--sizes") == 0) {
      sizes.clear();
      for (const char* s = argv[i + 1]; *s;) {
        sizes.push_back(std::strtoul(s, const_cast<char**>(&s), 10));
        if (*s == ',') ++s;
      }
    }
  }

  shelvix::testing::Sandbox box;
  std::printf("Library entry points, median of %d runs, milliseconds. cold: byte cache bypassed (\"fresh\"),\n"
              "warm: answered from it; sqlite3: the sqlite3 tool, same statement, same file, -json.\n\n",
              runs);
  std::printf("%-8s %-20s %9s %9s %9s %13s %10s\n", "books", "entry", "cold", "warm", "sqlite3", "warm/sqlite3", "warm/cold");
  fs::path largest;
  for (std::size_t n : sizes) {
    const auto fx = shelvix::testing::write_calibre_library(box.work / std::to_string(n), {.books = n, .folders = false});
    largest = fx.root;
    const std::string cold = local_config(fx.root, true), warm = local_config(fx.root, false);
    for (const auto& c : cases_for(static_cast<std::int64_t>(n / 2))) {
      if (!c.name.starts_with(only)) continue;
      const double cold_ms = median_ms(runs, [&] { call_ok(c.name.c_str(), c.call(cold.c_str())); });
      call_ok(c.name.c_str(), c.call(warm.c_str()));
      const double warm_ms = median_ms(runs, [&] { call_ok(c.name.c_str(), c.call(warm.c_str())); });
      bool tool_ok = true;
      const std::string tool_sql = shelvix::bench::for_the_tool(c.tool_sql.empty() ? c.sql : c.tool_sql);
      const double tool_ms = median_ms(runs, [&] { tool_ok &= run_sqlite3(fx.db, tool_sql, c.params); });
      if (tool_ok) {
        std::printf("%-8zu %-20s %9.1f %9.1f %9.1f %13.2f %10.2f\n", n, c.name.c_str(), cold_ms, warm_ms, tool_ms,
                    warm_ms / tool_ms, warm_ms / cold_ms);
      } else {
        std::printf("%-8zu %-20s %9.1f %9.1f %9s %13s %10.2f\n", n, c.name.c_str(), cold_ms, warm_ms, "failed", "-",
                    warm_ms / cold_ms);
      }
    }
    print_cold_stages(n, fx.root);
    std::printf("%-8zu %-20s %9.1f MiB\n\n", n, "metadata.db", static_cast<double>(fs::file_size(fx.db)) / (1 << 20));
  }
  if (!largest.empty()) {
    const auto rss = measure_peak_rss(argv[0], largest);
    const double db_mib = static_cast<double>(fs::file_size(largest / "metadata.db")) / (1 << 20);
    std::printf("Peak resident memory of one cold list_books of %s: %.1f MiB (%.1f MiB before the call);\n"
                "metadata.db %.1f MiB: peak %.2fx the file, %.2fx without the process's start;\n"
                "the sqlite3 tool printing the same list: %.1f MiB, %.2fx the file.\n",
                largest.filename().c_str(), rss.peak / 1024.0, rss.before / 1024.0, db_mib, rss.peak / 1024.0 / db_mib,
                (rss.peak - rss.before) / 1024.0 / db_mib, rss.tool / 1024.0, rss.tool / 1024.0 / db_mib);
    if (std::string_view("loads at once").starts_with(only)) print_loads_with_large_log(argv[0], largest, runs);
  }
  return 0;
}
