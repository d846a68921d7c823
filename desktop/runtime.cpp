#include "desktop/runtime.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdio>
#include <exception>
#include <string>

namespace vault_desktop {

struct TaskPool::Impl {
  explicit Impl(std::size_t threads) : pool(threads) {}
  boost::asio::thread_pool pool;
};

TaskPool::TaskPool(std::size_t threads) : impl_(std::make_unique<Impl>(threads)) {}

TaskPool::~TaskPool() { impl_->pool.join(); }

void TaskPool::post(std::function<void()> task) {
  // An exception leaving a worker would end the process; the task's owner answers its own caller.
  boost::asio::post(impl_->pool, [task = std::move(task)] {
    try {
      task();
    } catch (const std::exception& e) {
      std::fputs(("[Quillborn] background task failed: " + std::string(e.what()) + "\n").c_str(), stderr);
    } catch (...) {
      std::fputs("[Quillborn] background task failed\n", stderr);
    }
  });
}

}  // namespace vault_desktop
