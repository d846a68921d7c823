#pragma once
// The async runtime of the asynchronous commands: a fixed pool of worker threads
// (namespace vault_desktop). Asio stays inside runtime.cpp.
#include <cstddef>
#include <functional>
#include <memory>

namespace vault_desktop {

class TaskPool {
 public:
  explicit TaskPool(std::size_t threads = 4);
  // Waits for the tasks already posted, then joins the workers.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Runs `task` on a worker; returns at once. Tasks may run at the same time as one another. A task
  // that throws is reported on standard error and the worker goes on.
  void post(std::function<void()> task);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vault_desktop
