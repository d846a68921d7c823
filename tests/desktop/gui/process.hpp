/*
 * Starts a child with posix_spawn, its input taken from /dev/null and its two output streams
 * written to files in a temporary directory, so no pipe can fill up and block it. wait() polls for
 * the end, then reads both files back into a Finished. The destructor kills and reaps a child that
 * was not waited for.
 */
#pragma once
// Runs a child program with its output captured, bounded in time.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace vault_desktop::test {

struct Finished {
  int status = -1;  // exit status; -1 when killed at the deadline
  std::string out;
  std::string err;
};

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Child {
 public:
  Child(const std::string& program, std::vector<std::string> args, std::vector<std::string> env)
      : dir_("qb-child") {
    std::vector<char*> argv, envp;
    // The program goes in first because the pointers taken below must stay valid until the spawn;
    // a later insert could move the strings.
    args.insert(args.begin(), program);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (dir_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The path is used as given, without a PATH search, and the child gets just the listed
    // environment, none of the parent's.
    const int rc = posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("spawn failed: " + program);
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // Waits for the end; kills the child at the deadline.
  Finished wait(std::chrono::milliseconds limit) {
    Finished f;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int st = 0;
    while (true) {
      const pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        // A child ended by a signal has no exit code and also reports -1.
        f.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The process is reaped and its number may be reused, so the destructor must not signal it.
    pid_ = -1;
    f.out = slurp(dir_ / "out");
    f.err = slurp(dir_ / "err");
    return f;
  }

 private:
  vault_core::testing::TempDir dir_;
  pid_t pid_ = -1;
};

// Runs a shell command line and gives its standard output (bounded by the command itself).
inline std::string shell_out(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

}  // namespace vault_desktop::test
