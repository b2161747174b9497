// The core's one process-wide asynchronous runtime: an io_context driven by 4 threads named
// "shelvix-ffi", made on first need and never shut down. Entry points block their calling
// thread on it; the SMB and SSH layers run their tasks on it.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>

namespace shelvix {

inline constexpr int kRuntimeThreads = 4;
inline constexpr const char* kRuntimeThreadName = "shelvix-ffi";

// The runtime, created by the first caller (concurrent first callers wait for it). A failure to
// create it is thrown; the next call tries again.
asio::io_context& ffi_runtime();

// Runs `op` on the runtime and blocks the calling thread until it completes; an exception
// inside it is rethrown here. Never call it from a runtime thread.
namespace detail {
// co_spawn passes a default-made value beside an exception: wrap so any T will do.
template <class T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> op) {
  co_return co_await std::move(op);
}

// As as_optional, but the operation starts from the executor's queue: co_spawn would otherwise
// start it inline on the spawning thread, which synchronous work would then hold.
template <class T>
asio::awaitable<std::optional<T>> as_optional_later(asio::awaitable<T> op) {
  co_await asio::post(asio::use_awaitable);
  co_return co_await std::move(op);
}
}  // namespace detail

template <class T>
T block_on(asio::awaitable<T> op) {
  // Completed on the runtime's own executor: use_future's handler has none, and Asio would
  // start its global thread pool to run the completion.
  auto done = std::make_shared<std::promise<std::optional<T>>>();
  auto result = done->get_future();
  asio::io_context& runtime = ffi_runtime();
  asio::co_spawn(runtime, detail::as_optional(std::move(op)),
                 asio::bind_executor(runtime.get_executor(), [done](std::exception_ptr e, std::optional<T> v) {
                   if (e) {
                     done->set_exception(e);
                   } else {
                     done->set_value(std::move(v));
                   }
                 }));
  return *result.get();
}

// Waits `d` on the runtime's timer without holding a thread.
inline asio::awaitable<void> pause_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Runs `op` with a deadline measured by the runtime's timer. When the deadline passes first,
// `op` is sent a terminal cancellation and abandoned: nothing waits for it, and whatever it
// still produces is dropped. Gives nothing then.
template <class T>
asio::awaitable<std::optional<T>> with_deadline(asio::awaitable<T> op, std::chrono::steady_clock::duration limit) {
  // The operation runs on a strand of its own, so synchronous work inside it cannot hold up the
  // timer; its completion and the waiter share a second strand, so a completion that comes
  // before the wait starts is never missed.
  struct State {
    explicit State(const asio::any_io_executor& ex)
        : work(asio::make_strand(ex)), wait(asio::make_strand(ex)), wake(wait) {}
    asio::strand<asio::any_io_executor> work;
    asio::strand<asio::any_io_executor> wait;
    asio::steady_timer wake;
    asio::cancellation_signal cancel;  // used on `work` only
    bool done = false;                 // on `wait` only
    std::optional<T> value;
    std::exception_ptr error;
  };
  auto state = std::make_shared<State>(co_await asio::this_coro::executor);
  state->wake.expires_after(limit);
  asio::co_spawn(state->work, detail::as_optional_later(std::move(op)),
                 asio::bind_cancellation_slot(
                     state->cancel.slot(),
                     asio::bind_executor(state->wait, [state](std::exception_ptr e, std::optional<T> v) {
                       state->done = true;
                       state->error = e;
                       state->value = std::move(v);
                       state->wake.cancel();
                     })));
  auto waiter = [](std::shared_ptr<State> st) -> asio::awaitable<bool> {
    if (!st->done) {
      std::error_code ignored;
      co_await st->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    if (!st->done) asio::post(st->work, [st] { st->cancel.emit(asio::cancellation_type::terminal); });
    co_return st->done;
  };
  const bool finished = co_await asio::co_spawn(state->wait, waiter(state), asio::use_awaitable);
  if (!finished) co_return std::nullopt;
  if (state->error) std::rethrow_exception(state->error);
  co_return std::move(state->value);
}

}  // namespace shelvix
