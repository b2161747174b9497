#include "base/runtime.h"

#include <asio/executor_work_guard.hpp>
#include <pthread.h>

#include <latch>
#include <thread>
#include <vector>

namespace shelvix {
namespace {

class Runtime {
 public:
  Runtime() : work_(asio::make_work_guard(io_)) {
    // Each thread names itself; the runtime is handed out only once all four carry the name.
    std::latch named(kRuntimeThreads);
    try {
      for (int i = 0; i < kRuntimeThreads; ++i) {
        threads_.emplace_back([this, &named] {
          pthread_setname_np(pthread_self(), kRuntimeThreadName);
          named.count_down();
          io_.run();
        });
      }
      named.wait();
    } catch (...) {
      io_.stop();
      for (auto& t : threads_) t.join();
      throw;
    }
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_{kRuntimeThreads};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace

asio::io_context& ffi_runtime() {
  // Never destroyed: the threads run until the process ends.
  static Runtime* runtime = new Runtime();
  return runtime->io();
}

}  // namespace shelvix
