// The library entry points: each opens the request's library through the byte cache, runs its
// query on the request's own in-memory database and replies with the rows written as JSON.
#include <optional>
#include <string>

#include "base/clock.h"
#include "db/books.h"
#include "db/browse.h"
#include "db/library_open.h"
#include "db/memdb.h"
#include "db/search.h"
#include "envelope.h"

namespace shelvix::ffi {
namespace {

// How a query ended: the payload is in the writer, or `error` is the reply. `timed` is false
// when the query failed, so its time is not noted; `malformed` when the engine found the
// bytes damaged.
struct QueryEnd {
  std::optional<std::string> error;
  bool timed = true;
  bool malformed = false;
};

QueryEnd failed(const CoreError& e) { return {core_error_display(e), false, e.malformed}; }
QueryEnd ended(const Status& s) { return s ? QueryEnd{} : failed(s.error()); }

struct Request {
  Json config;
  std::string arg;  // the entry's second text argument
};
enum class Arg { Optional, Required };

// Reads the texts in parameter order, then parses the configuration. A null optional argument
// reads as the empty text.
Result<Request, std::string> read_request(const char* config, const char* arg = nullptr, Arg need = Arg::Optional) {
  auto config_text = c_str_arg(config);
  if (!config_text) return fail(config_text.error());
  std::string text;
  if (arg || need == Arg::Required) {
    auto read = c_str_arg(arg);
    if (!read) return fail(read.error());
    text = std::move(*read);
  }
  auto parsed = parse_json(*config_text);
  if (!parsed) return fail("bad config json: " + parsed.error());
  return Request{std::move(*parsed), std::move(text)};
}

// The reply, or, when `may_retry`, nothing when the query found kept bytes malformed.
template <class Query>
std::optional<char*> answer_once(const Json& config, Query& query, bool may_retry) {
  auto library = open_library_cached(config);
  if (!library) return error_envelope(library.error());
  JsonOut out;
  out.raw(R"({"ok":)");
  const auto start = MonoClock::now();
  const QueryEnd end = [&] {
    StatementDeadline limit(library->db.get());
    try {
      return query(*library, out);
    } catch (const ReplyTooLarge& e) {
      return failed(CoreError::unreadable(e.what()));
    }
  }();
  if (end.timed) note_query_ms(ms_since(start));
  if (end.error && end.malformed && library->from != BytesFrom::Fetch && may_retry) return std::nullopt;
  if (end.error) return error_envelope(*end.error);
  library->db.reset();  // free the database before the reply is handed out
  // After "ok", so that a reader of the rows meets them first and the keys stay in order.
  if (!library->note.empty()) {
    out.raw(R"(,"warning":)");
    out.string(library->note);
  }
  out.put('}');
  return out.release();
}

// Opens the library, runs `query(library, out)` after `{"ok":` and replies. Bytes kept from an
// earlier load that a statement finds malformed are forgotten, and the library fetched once
// more for a second run.
template <class Query>
char* answer(const Json& config, Query&& query) {
  if (auto reply = answer_once(config, query, true)) return *reply;
  return *answer_once(forget_library_bytes(config), query, false);
}

}  // namespace
}  // namespace shelvix::ffi

using namespace shelvix;
using namespace shelvix::ffi;

extern "C" {

char* ffi_last_diag(void) {
  return guarded([] { return ok_envelope(last_diag()); });
}

char* ffi_browse(const char* config, const char* mode, uint8_t descending, uint8_t alternate) {
  return guarded([&] {
    auto request = read_request(config, mode, Arg::Required);
    if (!request) return error_envelope(request.error());
    // The library is opened before the mode is looked at, as the front end expects an
    // unreachable library to be reported whatever the mode.
    return answer(request->config, [&](OpenLibrary& lib, JsonOut& out) -> QueryEnd {
      auto browse = parse_browse_mode(request->arg);
      if (!browse) return {browse.error(), false};
      return ended(run_browse(lib.db.get(), lib.location, *browse, descending != 0, alternate != 0, out));
    });
  });
}

char* ffi_list_books(const char* config, const char* filter, uint8_t descending, uint8_t by_author, uint8_t by_date) {
  return guarded([&] {
    auto request = read_request(config, filter);
    if (!request) return error_envelope(request.error());
    const BookListOrder order{descending != 0, by_author != 0, by_date != 0};
    return answer(request->config, [&](OpenLibrary& lib, JsonOut& out) {
      return ended(list_books(lib.db.get(), lib.location, request->arg, order, out));
    });
  });
}

char* ffi_book_count(const char* config) {
  return guarded([&] {
    auto request = read_request(config);
    if (!request) return error_envelope(request.error());
    return answer(request->config, [&](OpenLibrary& lib, JsonOut& out) {
      auto n = count_books(lib.db.get());
      if (!n) return failed(n.error());
      out.raw(R"({"books":)");
      out.integer(*n);
      out.put('}');
      return QueryEnd{};
    });
  });
}

char* ffi_book_details(const char* config, int64_t id) {
  return guarded([&] {
    auto request = read_request(config);
    if (!request) return error_envelope(request.error());
    return answer(request->config, [&](OpenLibrary& lib, JsonOut& out) {
      auto found = get_book_details(lib.db.get(), id, out);
      if (!found) return failed(found.error());
      if (!*found) return QueryEnd{"unknown book id: " + std::to_string(id)};
      return QueryEnd{};
    });
  });
}

char* ffi_search(const char* config, const char* params) {
  return guarded([&] {
    auto request = read_request(config, params, Arg::Required);
    if (!request) return error_envelope(request.error());
    // Parsed before the library is opened: a bad search never fetches anything.
    auto search_json = parse_json(request->arg);
    if (!search_json) return error_envelope("bad params json: " + search_json.error());
    const SearchParams search = read_search_params(*search_json);
    return answer(request->config, [&](OpenLibrary& lib, JsonOut& out) {
      return ended(search_books(lib.db.get(), lib.location, search, out));
    });
  });
}

}  // extern "C"
