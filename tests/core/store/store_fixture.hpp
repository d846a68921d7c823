/*
 * Gives each store test its own directory, created before the test and deleted after it, plus a
 * fixed key; free helpers build other keys, read raw files and fetch one integer by SQL.
 */
#pragma once
// Shared pieces of the store tests: a temporary directory and file helpers.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/store/db.hpp"
#include "support/must.hpp"

namespace vault_core::store::test {

using KeyBytes = std::array<std::uint8_t, 32>;

inline KeyBytes key_of(std::uint8_t seed) {
  KeyBytes k{};
  // The cast wraps modulo 256: seed 1 ends at 218, seed 100 at 317 - 256 = 61.
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + 7 * i);
  return k;
}

inline std::vector<char> file_bytes(const std::filesystem::path& p) {
  // A file that cannot be opened yields an empty vector, just like an empty file.
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A fresh directory under the system temp dir, removed with everything in it.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qb-store-XXXXXX").string();
    // mkdtemp overwrites the X's in place, so the template must be a mutable string.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // With an error code, a failed removal does not throw.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path db_path() const { return dir_ / "vault.db"; }

  std::filesystem::path dir_;
  const KeyBytes key_ = key_of(1);
};

using vault_core::test::must;
using vault_core::test::must_ok;

inline std::int64_t query_i64(VaultDb& db, std::string_view sql) {
  Statement s = must(db.prepare(sql));
  EXPECT_TRUE(must(s.step()));
  return must(s.column_i64(0));
}

}  // namespace vault_core::store::test
