#pragma once
// The generic CSV rows the import benchmarks share: every row has quoted notes with a line break
// and doubled quotes, a TOTP secret, a category and two tags, so the reader's slow paths all run.
#include <cstddef>
#include <string>

namespace vault_bench {

inline std::string sample_csv(std::size_t rows) {
  std::string out = "title,username,password,url,notes,totp,category,tags\n";
  for (std::size_t i = 0; i < rows; ++i) {
    const std::string n = std::to_string(i);
    out += "Account " + n + ",user" + n + "@example.com,pw-" + n + "-Xk3#vQ9!mZ,https://login.example.com/" + n +
           ",\"notes for " + n + "\nsecond line, with \"\"quotes\"\"\",JBSWY3DPEHPK3PXP,Work,a;b\n";
  }
  return out;
}

}  // namespace vault_bench
