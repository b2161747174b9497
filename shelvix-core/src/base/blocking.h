// Blocking work (a file read that may hang: a FIFO, a dead network mount) awaited from the
// runtime without holding one of its four threads. Borrows: the runtime of runtime.h.
#pragma once

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <thread>
#include <type_traits>

namespace shelvix {

// Runs `work` on a thread of its own and completes with its value (or rethrows its exception).
// An awaiting coroutine that is abandoned leaves the thread to finish alone; its value is
// then dropped.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_own_thread(F work) {
  using T = std::invoke_result_t<F&>;
  auto ex = co_await asio::this_coro::executor;
  // Named, not a temporary inside co_await: GCC 12 destroys such temporaries twice.
  auto initiation = [ex](auto handler, F job) {
    std::thread([ex, handler = std::move(handler), job = std::move(job)]() mutable {
      std::exception_ptr error;
      std::optional<T> out;
      try {
        out.emplace(job());
      } catch (...) {
        error = std::current_exception();
      }
      asio::post(ex, [handler = std::move(handler), error, out = std::move(out)]() mutable {
        std::move(handler)(error, std::move(out));
      });
    }).detach();
  };
  std::optional<T> value = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, std::optional<T>)>(
      std::move(initiation), asio::use_awaitable, std::move(work));
  co_return std::move(*value);
}

}  // namespace shelvix
