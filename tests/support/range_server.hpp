#pragma once
// A Pwned Passwords range service on 127.0.0.1 (a free port) for the breach tests and benchmark:
// answers from a table of prefixes, with an optional delay or status per prefix, counting the
// requests and the most of them in flight at once; hold() keeps every answer back until release().
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "wait.hpp"

namespace vault_core::testing {

class RangeServer {
 public:
  struct Answer {
    std::string body;
    int status = 200;
    std::chrono::milliseconds delay{0};
    // Sent only once release() is called (or the server goes): slower than any timeout a test sets.
    bool until_released = false;
  };

  // With a certificate and key (PEM files) the server speaks TLS.
  explicit RangeServer(const std::string& cert = "", const std::string& key = "") {
    if (cert.empty()) {
      server_ = std::make_unique<httplib::Server>();
    } else {
      server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    }
    server_->Get(R"(/range/([0-9A-Fa-f]{5}))", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests_;
      const int now = ++in_flight_;
      int seen = peak_.load();
      while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
      }
      Answer a;
      {
        std::lock_guard lock(mutex_);
        auto it = answers_.find(req.matches[1].str());
        if (it != answers_.end()) a = it->second;
        else a.delay = default_delay_;
      }
      if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
      {
        std::unique_lock lock(mutex_);
        released_.wait_for(lock, kPatience, [&] { return !held_ && (!a.until_released || released_once_); });
      }
      res.status = a.status;
      res.set_content(a.body, "text/plain");
      --in_flight_;
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("range server: bind failed");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Connections queue on the bound socket already; waiting only keeps stop() from racing the start.
    // Requests queue on the bound socket meanwhile; the wait only keeps stop() after listen.
    wait_until([this] { return server_->is_running(); });
  }
  ~RangeServer() {
    release();
    server_->stop();
    thread_.join();
  }
  RangeServer(const RangeServer&) = delete;
  RangeServer& operator=(const RangeServer&) = delete;

  void answer(const std::string& prefix, Answer a) {
    std::lock_guard lock(mutex_);
    answers_[prefix] = std::move(a);
  }
  // Prefixes without an answer of their own: an empty 200 after this delay.
  void set_default_delay(std::chrono::milliseconds d) {
    std::lock_guard lock(mutex_);
    default_delay_ = d;
  }

  // Answers wait, in flight, from hold() until release() (a minute at most).
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
      released_once_ = true;
    }
    released_.notify_all();
  }
  int in_flight() const { return in_flight_; }

  std::string url(const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
  }
  int requests() const { return requests_; }
  int peak_in_flight() const { return peak_; }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::chrono::milliseconds default_delay_{0};
  bool held_ = false;
  bool released_once_ = false;
  std::condition_variable released_;
  std::atomic<int> requests_{0};
  std::atomic<int> in_flight_{0};
  std::atomic<int> peak_{0};
};

}  // namespace vault_core::testing
