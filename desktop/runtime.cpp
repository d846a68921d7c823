#include "desktop/runtime.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace vault_desktop {

struct TaskPool::Impl {
  explicit Impl(std::size_t threads) : pool(threads) {}
  boost::asio::thread_pool pool;
};

TaskPool::TaskPool(std::size_t threads) : impl_(std::make_unique<Impl>(threads)) {}

TaskPool::~TaskPool() { impl_->pool.join(); }

void TaskPool::post(std::function<void()> task) { boost::asio::post(impl_->pool, std::move(task)); }

}  // namespace vault_desktop
