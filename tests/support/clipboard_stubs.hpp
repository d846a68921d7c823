#pragma once
// Stand-ins for xclip, xsel and wl-copy in a directory put on PATH: each records its name and
// arguments in "calls" and its standard input, bracketed, in "inputs", then exits with the status
// it was made with. An "early exit" stub exits 0 without reading its input.
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>

#include "support/temp_dir.hpp"

namespace vault_core::testing {

class ClipboardStubs {
 public:
  ClipboardStubs() = default;

  void add(const std::string& name, int status) {
    write(name, "{ printf '['; cat; printf ']\\n'; } >> '" + log("inputs") + "'\nexit " + std::to_string(status));
  }
  void add_early_exit(const std::string& name) { write(name, "exit 0"); }

  std::string calls() const { return read("calls"); }
  std::string inputs() const { return read("inputs"); }
  std::string path() const { return dir_.path().string(); }

 private:
  std::string log(const std::string& f) const { return (dir_ / f).string(); }
  void write(const std::string& name, const std::string& body) {
    const std::string file = (dir_ / name).string();
    std::ofstream(file) << "#!/bin/sh\nPATH=/usr/bin:/bin\necho \"$(basename \"$0\") $*\" >> '" << log("calls")
                        << "'\n"
                        << body << "\n";
    ::chmod(file.c_str(), 0755);
  }
  std::string read(const std::string& f) const {
    std::ifstream in(log(f), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  TempDir dir_{"qb-clip-stubs"};
};

// Sets PATH for one scope.
class PathOverride {
 public:
  explicit PathOverride(const std::string& path) {
    if (const char* old = std::getenv("PATH")) saved_ = old;
    ::setenv("PATH", path.c_str(), 1);
  }
  ~PathOverride() { ::setenv("PATH", saved_.c_str(), 1); }
  PathOverride(const PathOverride&) = delete;
  PathOverride& operator=(const PathOverride&) = delete;

 private:
  std::string saved_;
};

}  // namespace vault_core::testing
