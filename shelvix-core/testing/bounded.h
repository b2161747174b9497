// Test support: a call that may hang (a FIFO opened for reading, a dead peer) run so that a
// hang fails the test instead of stopping the whole test program, and a condition waited for
// within a limit.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace shelvix::testing {

// The value of `work`, or nothing when it has not finished within `limit`; the thread is then
// left behind, blocked, and the test has failed.
template <class F>
auto finishes_within(std::chrono::milliseconds limit, F work) -> std::optional<decltype(work())> {
  auto done = std::make_shared<std::promise<decltype(work())>>();
  auto result = done->get_future();
  std::thread([done, work = std::move(work)]() mutable { done->set_value(work()); }).detach();
  if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return result.get();
}

// Whether `holds()` comes true within `limit`, looked at every 10 ms.
template <class P>
bool eventually(std::chrono::milliseconds limit, P holds) {
  for (const auto end = std::chrono::steady_clock::now() + limit; !holds();) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace shelvix::testing
