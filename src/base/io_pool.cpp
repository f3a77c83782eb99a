// The shared I/O context and its threads. They start with the first use and run until
// stopSharedIoContext, which waits for the handlers of every user to finish.
#include "base/io_pool.h"

#include <boost/asio/executor_work_guard.hpp>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace brevant {
namespace {

namespace asio = boost::asio;

class Pool {
 public:
  asio::io_context& context() {
    std::lock_guard lock(mu_);
    if (threads_.empty()) {
      ioc_.restart();
      work_.emplace(asio::make_work_guard(ioc_));
      for (int i = 0; i < kIoThreads; ++i) threads_.emplace_back([this] { ioc_.run(); });
    }
    return ioc_;
  }

  void stop() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      work_.reset();
      threads.swap(threads_);
    }
    // run() returns once nothing has an operation or a handler left.
    for (auto& t : threads) t.join();
  }

 private:
  std::mutex mu_;
  asio::io_context ioc_{kIoThreads};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// Never destroyed: a connection still open when the process exits keeps its handlers.
Pool& pool() {
  static Pool* const shared = new Pool;
  return *shared;
}

}  // namespace

asio::io_context& sharedIoContext() { return pool().context(); }

void stopSharedIoContext() { pool().stop(); }

}  // namespace brevant
