/*
 * Checks how a vault's settings are stored in and read back from its vault_meta table. The tests
 * use two routes: they call a setter and inspect the raw row, or write a raw row themselves and
 * call the getter, which reaches values a setter would not produce. Each test has a fresh vault in
 * its own temporary directory. Relay URL rules also depend on an environment variable, so that
 * test controls it with a scoped guard.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/sync/client.hpp"
#include "core/vault/vault.hpp"
#include "core/store/store_fixture.hpp"
#include "core/codec/text.hpp"
#include "support/temp_dir.hpp"

namespace vault_core {
namespace {

using store::test::must;
using store::test::must_ok;
using vault_core::testing::TempDir;

// Needed only when creating a vault; Vault::open is given just the path and the password.
constexpr crypto::KdfParams kSmall{8, 1, 1};

// The result only points at the characters of s, so the string has to outlive it. The literals
// used here do.
std::span<const std::uint8_t> pw(std::string_view s) { return codec::bytes_of(s); }

// Sets or unsets an environment variable for one scope, then puts the old value back.
class ScopedEnv {
 public:
  // A null value unsets the variable. The name is kept as a pointer and must outlive the object,
  // but the old value is copied, because changing the environment can invalidate what getenv
  // returned.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // No old value means the variable was not set before, so it is removed. One that was set but
  // empty is put back as empty.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the old value a second time, at the end of its own lifetime.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class VaultSettingsTest : public ::testing::Test {
 protected:
  // The vault is created inside dir_, so dir_ has to stay declared before vault_.
  VaultSettingsTest() : vault_(must(Vault::create(dir_.path() / "v", pw("correct horse"), kSmall)).vault) {}

  // Bypasses the setters and their checks, so a getter can be tried on malformed text.
  void store_text(std::string_view key, std::string_view value) {
    store::Statement s = must(vault_.db().prepare("INSERT OR REPLACE INTO vault_meta (key, value) VALUES (?1, ?2)"));
    must_ok(s.bind_text(1, key));
    must_ok(s.bind_text(2, value));
    must(s.execute());
  }
  // Kept apart from store_text because SQLite records the type with the value, and the identity
  // seed is treated differently as text and as a blob.
  void store_blob(std::string_view key, const std::vector<std::uint8_t>& value) {
    store::Statement s = must(vault_.db().prepare("INSERT OR REPLACE INTO vault_meta (key, value) VALUES (?1, ?2)"));
    must_ok(s.bind_text(1, key));
    must_ok(s.bind_blob(2, value));
    must(s.execute());
  }
  // The stored value's SQL type and text, or none when there is no row.
  std::optional<std::pair<std::string, std::string>> stored(std::string_view key) {
    store::Statement s =
        must(vault_.db().prepare("SELECT typeof(value), CAST(value AS TEXT) FROM vault_meta WHERE key = ?1"));
    must_ok(s.bind_text(1, key));
    // A missing row gives no value, which differs from a row holding empty text.
    if (!must(s.step())) return std::nullopt;
    return std::make_pair(must(s.column_text(0)), must(s.column_text(1)));
  }
  // For a row that is known to exist; a missing one is recorded as a test failure.
  std::vector<std::uint8_t> stored_blob(std::string_view key) {
    store::Statement s = must(vault_.db().prepare("SELECT value FROM vault_meta WHERE key = ?1"));
    must_ok(s.bind_text(1, key));
    EXPECT_TRUE(must(s.step()));
    return must(s.column_blob(0));
  }

  TempDir dir_;
  Vault vault_;
};

TEST_F(VaultSettingsTest, FreshVaultReadsDefaults) {
  EXPECT_EQ(must(vault_.get_relay_url()), std::nullopt);
  EXPECT_FALSE(must(vault_.get_p2p_enabled()));
  EXPECT_FALSE(must(vault_.get_auto_relay_sync()));
  EXPECT_EQ(must(vault_.get_auto_relay_sync_interval_secs()), 60u);
  EXPECT_EQ(must(vault_.get_last_backup_ms()), std::nullopt);
}

TEST_F(VaultSettingsTest, IntervalIsClampedWhenStored) {
  // The accepted range is 30 seconds to 86400, which is one day. So 0 is raised to 30, 100000 is
  // lowered to 86400, and 45 stays as it is.
  const std::pair<std::uint32_t, std::string> cases[] = {{0, "30"}, {100000, "86400"}, {45, "45"}, {UINT32_MAX, "86400"}};
  for (const auto& [secs, text] : cases) {
    must_ok(vault_.set_auto_relay_sync_interval_secs(secs));
    EXPECT_EQ(stored("auto_relay_sync_interval_secs"), std::make_pair(std::string("text"), text)) << secs;
  }
}

TEST_F(VaultSettingsTest, StoredIntervalTextsReadBack) {
  // Reading clamps as well, so a stored 5 becomes 30. Text that is not a plain number, apart from
  // one leading plus, falls back to 60 without an error. 4294967295 still fits 32 bits and is
  // clamped to 86400, while 4294967296 does not fit and gives 60.
  const std::pair<std::string, std::uint32_t> cases[] = {
      {"+45", 45}, {"5", 30},    {"100000", 86400}, {"abc", 60},        {"", 60}, {" 45", 60},
      {"-5", 60},  {"45 ", 60},  {"+", 60},         {"4294967295", 86400}, {"4294967296", 60}, {"++45", 60},
  };
  for (const auto& [text, secs] : cases) {
    store_text("auto_relay_sync_interval_secs", text);
    EXPECT_EQ(must(vault_.get_auto_relay_sync_interval_secs()), secs) << '"' << text << '"';
  }
}

TEST_F(VaultSettingsTest, SwitchesAreTrueOnlyForTheTextOne) {
  for (const char* key : {"p2p_enabled", "auto_relay_sync"}) {
    // Both switches follow the same rule, so the loop picks the getter by key. The conversion to
    // std::string makes this compare text and not pointers.
    auto get = [&] { return std::string(key) == "p2p_enabled" ? vault_.get_p2p_enabled() : vault_.get_auto_relay_sync(); };
    for (const auto& [text, expected] :
         std::vector<std::pair<std::string, bool>>{{"1", true}, {"true", false}, {"01", false}, {"1 ", false}, {"0", false}}) {
      store_text(key, text);
      EXPECT_EQ(must(get()), expected) << key << " \"" << text << '"';
    }
  }
  must_ok(vault_.set_p2p_enabled(true));
  must_ok(vault_.set_auto_relay_sync(false));
  EXPECT_EQ(stored("p2p_enabled"), std::make_pair(std::string("text"), std::string("1")));
  // Switching off stores "0" and does not delete the row.
  EXPECT_EQ(stored("auto_relay_sync"), std::make_pair(std::string("text"), std::string("0")));
  EXPECT_TRUE(must(vault_.get_p2p_enabled()));
  EXPECT_FALSE(must(vault_.get_auto_relay_sync()));
}

TEST_F(VaultSettingsTest, LastBackupReadsLeadingIntegerAndOnlyPositive) {
  // More lenient than the interval: leading spaces are skipped and reading stops at the first
  // non-digit, so "123abc" gives 123. Zero, negative numbers and text without digits all mean no
  // backup yet.
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {"0", std::nullopt}, {"-5", std::nullopt}, {"123abc", 123}, {"  77", 77}, {"abc", std::nullopt},
      {"1700000000000", 1700000000000ULL}};
  for (const auto& [text, expected] : cases) {
    store_text("last_backup_ms", text);
    EXPECT_EQ(must(vault_.get_last_backup_ms()), expected) << '"' << text << '"';
  }
  must_ok(vault_.set_last_backup_ms(1700000000123ULL));
  EXPECT_EQ(stored("last_backup_ms"), std::make_pair(std::string("text"), std::string("1700000000123")));
  EXPECT_EQ(must(vault_.get_last_backup_ms()), 1700000000123ULL);
}

TEST_F(VaultSettingsTest, RelayUrlIsNormalizedAndRefusalsStoreNothing) {
  // Unset first, so the refusals below do not depend on the environment the tests run in.
  ScopedEnv env(sync::kAllowInsecureRelayEnv, nullptr);

  // Outer spaces and both trailing slashes are removed before storing.
  must_ok(vault_.set_relay_url("  https://relay.example.com//  "));
  EXPECT_EQ(must(vault_.get_relay_url()), "https://relay.example.com");
  EXPECT_EQ(stored("relay_url"), std::make_pair(std::string("text"), std::string("https://relay.example.com")));

  // The scheme is accepted in upper case, and the text keeps its case; only the slash goes.
  must_ok(vault_.set_relay_url("HTTPS://RELAY.EXAMPLE.COM/"));
  EXPECT_EQ(must(vault_.get_relay_url()), "HTTPS://RELAY.EXAMPLE.COM");

  // Plain http is accepted for localhost. This is also the value that each refusal below must
  // leave in place.
  must_ok(vault_.set_relay_url("http://localhost:8080"));
  EXPECT_EQ(must(vault_.get_relay_url()), "http://localhost:8080");

  const std::pair<std::string, std::string> refused[] = {
      {"http://relay.example.com", "insecure relay URL rejected; use https:// (or localhost over http:// for local dev)"},
      {"   ", "relay URL cannot be empty"},
      {"https:///relay", "relay URL must include a valid host"},
      {"ftp://relay.example.com", "relay URL must start with https:// (or localhost http:// for local dev)"},
  };
  for (const auto& [url, text] : refused) {
    const Status s = vault_.set_relay_url(url);
    ASSERT_FALSE(s.ok()) << url;
    EXPECT_EQ(s.error().kind(), ErrorKind::InvalidHeader);
    EXPECT_EQ(s.error().text(), text);
    EXPECT_EQ(must(vault_.get_relay_url()), "http://localhost:8080") << url;
  }

  {
    // The variable's value is accepted despite the spaces and capital letter. The guard lives only
    // for this block, after which the outer setting, unset, applies again.
    ScopedEnv allow(sync::kAllowInsecureRelayEnv, " Yes ");
    must_ok(vault_.set_relay_url("http://relay.example.com/"));
    EXPECT_EQ(must(vault_.get_relay_url()), "http://relay.example.com");
  }
  EXPECT_EQ(::getenv(sync::kAllowInsecureRelayEnv), nullptr);
  EXPECT_FALSE(vault_.set_relay_url("http://other.example.com").ok());
  // The permission counts when a URL is set, not when it is read, so the http address stored
  // inside the block is still returned.
  EXPECT_EQ(must(vault_.get_relay_url()), "http://relay.example.com");
}

TEST_F(VaultSettingsTest, EmptyStoredRelayUrlMeansNone) {
  store_text("relay_url", "");
  EXPECT_EQ(must(vault_.get_relay_url()), std::nullopt);
}

TEST_F(VaultSettingsTest, IdentitySeedIsStoredOnceAndStable) {
  const platform::Key32 first = must(vault_.p2p_identity_seed());
  const std::vector<std::uint8_t> blob = stored_blob("p2p_identity_seed");
  // Must come before std::equal, which takes its length from the blob and would read past the
  // 32-byte key if the blob were longer.
  ASSERT_EQ(blob.size(), 32u);
  EXPECT_TRUE(std::equal(blob.begin(), blob.end(), first.data()));
  EXPECT_NE(first, platform::Key32());
  EXPECT_EQ(stored("p2p_identity_seed")->first, "blob");

  EXPECT_EQ(must(vault_.p2p_identity_seed()), first);
  // A second connection sees the same seed.
  Vault again = must(Vault::open(dir_.path() / "v", pw("correct horse")));
  EXPECT_EQ(must(again.p2p_identity_seed()), first);
}

TEST_F(VaultSettingsTest, IdentitySeedOfWrongLengthIsReplaced) {
  // A blob of 16 bytes, half the required length, is replaced by a new seed of 32. The second call
  // returning the same seed shows that the replacement was stored.
  const std::vector<std::uint8_t> short_seed(16, 0xAB);
  store_blob("p2p_identity_seed", short_seed);
  const platform::Key32 seed = must(vault_.p2p_identity_seed());
  const std::vector<std::uint8_t> blob = stored_blob("p2p_identity_seed");
  ASSERT_EQ(blob.size(), 32u);
  EXPECT_TRUE(std::equal(blob.begin(), blob.end(), seed.data()));
  EXPECT_EQ(must(vault_.p2p_identity_seed()), seed);
}

TEST_F(VaultSettingsTest, IdentitySeedStoredAsTextIsDatabaseError) {
  // The text has the right length of 32, so only its SQL type is wrong. That is reported as an
  // error, whereas a blob of the wrong length is replaced.
  store_text("p2p_identity_seed", std::string(32, 'x'));
  const auto r = vault_.p2p_identity_seed();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Database);
  EXPECT_EQ(stored("p2p_identity_seed")->first, "text");  // left as it was
}

}  // namespace
}  // namespace vault_core
