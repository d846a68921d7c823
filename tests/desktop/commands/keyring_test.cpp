// Quick unlock against a real gnome-keyring (CTest runs these under dbus-run-session with
// tests/support/with_keyring.sh); secret-tool seeds the items a person's keyring tool could leave.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "core/codec/base64.hpp"
#include "core/rekey/sealed_vault.hpp"
#include "core/sync/engine.hpp"
#include "desktop/commands/auth.hpp"
#include "tests/desktop/commands/vault_commands_fixture.hpp"

namespace vault_desktop::commands {
namespace {

using testing::VaultCommandsTest;

// Output of a shell command (test-built strings only).
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  // A command that could not be started gives the same empty text as one that printed nothing, and
  // the exit status is dropped, so callers judge by the text alone.
  if (p == nullptr) return out;
  char buf[512];
  // Appends exactly the number of bytes read, since the buffer is not null-terminated, and stops
  // at the first read that returns nothing.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

class KeyringTest : public VaultCommandsTest {
 protected:
  void SetUp() override {
    // Skipping has to happen in SetUp: GoogleTest then leaves out the test body, so no keyring
    // call is made outside the prepared session.
    if (std::getenv("QB_KEYRING") == nullptr) GTEST_SKIP() << "needs the keyring session of with_keyring.sh";
  }
  void seed(const std::string& vault_path, const std::string& secret) {
    // printf '%s' adds no line break, so the stored secret is exactly the given text. Path and
    // secret stand in single quotes and must not contain one themselves.
    const std::string cmd = "printf '%s' '" + secret + "' | secret-tool store --label=seeded service Quillborn account 'vault:" +
                            vault_path + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string lookup(const std::string& vault_path) {
    return run("secret-tool lookup service Quillborn account 'vault:" + vault_path + "'");
  }
  int items(const std::string& vault_path) {
    // --all is needed to see duplicates, because without it the tool reports a single match. Both
    // output streams are merged so that the count does not depend on which one a line goes to.
    const std::string out = run("secret-tool search --all service Quillborn account 'vault:" + vault_path + "' 2>&1");
    int n = 0;
    // Moving one past each match start keeps find() from returning the same place again.
    for (std::size_t at = 0; (at = out.find("secret = ", at)) != std::string::npos; ++at) ++n;
    return n;
  }
  bool configured(const std::string& vault_path) {
    // Compares the whole reply, so an error or an additional key also reads as not configured.
    return call("biometric_status", {{"vaultPath", vault_path}}).body.dump() == R"({"configured":true})";
  }
};

TEST_F(KeyringTest, EnableStoresTheVaultKeyOnceAndUnlocksWithIt) {
  const std::string dir = path("v");
  create(dir);
  EXPECT_FALSE(configured(dir));
  EXPECT_EQ(ok("disable_biometric_unlock"), "null");  // nothing to remove
  ok("enable_biometric_unlock");
  // Enabled twice on purpose: the second call must replace the item, not add another, as the count
  // of 1 confirms.
  ok("enable_biometric_unlock");
  EXPECT_EQ(items(dir), 1);
  std::string expected;
  {
    auto h = slot_.lock();
    // What is stored is the vault key itself in base64, not the password.
    expected = vault_core::codec::base64_encode(h.value().session()->vault.vault_key().bytes());
  }
  EXPECT_EQ(lookup(dir), expected);
  // 32 bytes fill ten groups of three and part of an eleventh, and 11 groups of 4 characters make
  // 44.
  EXPECT_EQ(expected.size(), 44u);
  EXPECT_TRUE(configured(dir));
  EXPECT_FALSE(configured(dir + "/"));  // another text is another account

  ok("lock");
  ok("unlock_with_biometric", {{"path", dir}});
  EXPECT_TRUE(unlocked());
  ok("disable_biometric_unlock");
  EXPECT_EQ(items(dir), 0);
  EXPECT_FALSE(configured(dir));
  ok("lock");
  // With the item removed, quick unlock fails at the lookup. Enabling and disabling both act on
  // the open vault, so they are refused while it is locked.
  EXPECT_EQ(error("unlock_with_biometric", {{"path", dir}}).rfind("No secure unlock credential found: ", 0), 0u);
  EXPECT_EQ(error("enable_biometric_unlock"), "Vault is locked");
  EXPECT_EQ(error("disable_biometric_unlock"), "Vault is locked");
}

TEST_F(KeyringTest, SeededItems) {
  const std::string dir = path("v");
  create(dir);
  std::string key_b64;
  {
    auto h = slot_.lock();
    key_b64 = vault_core::codec::base64_encode(h.value().session()->vault.vault_key().bytes());
  }
  ok("lock");
  // One byte short and one byte long test the length check. The third value has the right 32 bytes
  // but is the wrong key, so it fails only when the vault is opened.
  const std::string b64_31 = vault_core::codec::base64_encode(std::vector<std::uint8_t>(31, 7));
  const std::string b64_33 = vault_core::codec::base64_encode(std::vector<std::uint8_t>(33, 7));
  const std::string other_key = vault_core::codec::base64_encode(std::vector<std::uint8_t>(32, 7));
  struct Case {
    std::string secret;
    std::string error;  // empty: opens
  } cases[] = {
      {"not base64!", "Invalid secure unlock credential encoding: "},
      {key_b64.substr(0, 43), "Invalid secure unlock credential encoding: "},
      {b64_31, "Invalid secure unlock credential key length"},
      {b64_33, "Invalid secure unlock credential key length"},
      {other_key, "Failed to unlock with secure unlock credential: "},
      {"  " + key_b64 + "\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secret);
    seed(dir, c.secret);
    // The status looks at the form of the item, not at whether it opens the vault: the wrong key
    // of the right length still counts as configured, while bad encoding or length does not.
    EXPECT_EQ(configured(dir), c.error.empty() || c.error.starts_with("Failed to unlock"));
    Reply r = call("unlock_with_biometric", {{"path", dir}});
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok) << r.body.dump();
      // Locks again so that the next case starts from a closed vault and its check of unlocked()
      // means something.
      ok("lock");
    } else {
      ASSERT_FALSE(r.ok);
      EXPECT_TRUE(r.body.get<std::string>().starts_with(c.error)) << r.body.dump();
      EXPECT_FALSE(unlocked());
    }
  }
}

TEST_F(KeyringTest, QuickUnlockReplacesAnOpenSession) {
  create(path("two"));
  ok("enable_biometric_unlock");
  // Creating the second vault makes it the open one, while the stored item belongs to the first.
  create(path("one"));
  ok("unlock_with_biometric", {{"path", path("two")}});
  auto h = slot_.lock();
  EXPECT_EQ(h.value().session()->vault_path, path("two"));
}

TEST_F(KeyringTest, ARotationCompletedAtUnlockLeavesAWorkingItem) {
  namespace rt = vault_core::rekey_test;
  // Device A makes the vault; device B is its copy with B's own password, quick unlock enabled.
  const std::string a = path("a"), b = path("b");
  // Creating a vault returns its recovery key as hex text, which the rotation below needs along
  // with the password.
  const std::string hex = create(a)["hex"];
  vault_core::platform::Key32 old_key;
  {
    auto h = slot_.lock();
    old_key = h.value().session()->vault.vault_key();
  }
  ok("lock");
  // The copy gets its own password but keeps the old vault key, so both devices start from the
  // same key and B can read what A replicates.
  rt::make_device_b(a, b, "b's own password", old_key);
  ok("unlock", {{"path", b}, {"password", "b's own password"}});
  ok("enable_biometric_unlock");
  ok("lock");
  const std::string old_item = lookup(b);

  // A rotates; B receives the announcement by replication.
  ok("unlock", {{"path", a}, {"password", "password1"}});
  std::string new_b64;
  {
    auto h = slot_.lock();
    vault_core::Vault& va = h.value().session()->vault;
    auto recovery = parse_recovery_key_input(hex);
    ASSERT_TRUE(recovery.ok());
    // Changes the vault key on A and records an announcement operation, which is picked out below
    // and handed to B.
    ASSERT_TRUE(va.rotate_vault_key(rt::bytes_of("password1"), recovery.value()).ok());
    new_b64 = vault_core::codec::base64_encode(va.vault_key().bytes());
    const auto announce = rt::ops_of_kind(va, vault_core::crdt::OpType::RekeyComplete).at(0);
    // Opened directly, without the dispatcher, and closed at the end of this block, before B is
    // unlocked by command.
    vault_core::Vault vb = rt::must(vault_core::Vault::open(b, rt::bytes_of("b's own password")));
    ASSERT_TRUE(vault_core::sync::apply_rekey_complete(vb.db(), vb.vault_key(), announce).ok());
  }
  ok("lock");
  // Receiving the announcement does not touch the keyring: the item still holds the old key until
  // B is next opened.
  ASSERT_EQ(lookup(b), old_item);

  // B's next password opening completes the rotation and replaces the item.
  ok("unlock", {{"path", b}, {"password", "b's own password"}});
  {
    auto h = slot_.lock();
    ASSERT_EQ(vault_core::codec::base64_encode(h.value().session()->vault.vault_key().bytes()), new_b64);
  }
  EXPECT_EQ(lookup(b), new_b64);
  // The new key has replaced the old item under the same account instead of being stored beside
  // it.
  EXPECT_EQ(items(b), 1);
  ok("lock");
  ok("unlock_with_biometric", {{"path", b}});
  EXPECT_TRUE(unlocked());
}

// CTest runs this one alone with a session bus address that leads nowhere (the bus connection is
// made once per process).
class KeyringUnreachableTest : public VaultCommandsTest {
 protected:
  void SetUp() override {
    // Needs a process of its own, so it has a separate variable and is skipped in the ordinary
    // keyring run.
    if (std::getenv("QB_KEYRING_UNREACHABLE") == nullptr) GTEST_SKIP() << "needs an unreachable session bus";
  }
};

TEST_F(KeyringUnreachableTest, StoringFailsAndThereIsNoCredential) {
  const std::string dir = path("v");
  create(dir);
  // Storing and clearing both report the failure, so the user is not told that quick unlock was
  // switched on or off when nothing changed.
  EXPECT_TRUE(error("enable_biometric_unlock").starts_with("Failed to store secure unlock credential: "));
  EXPECT_TRUE(error("disable_biometric_unlock").starts_with("Failed to clear secure unlock credential: "));
  // The status question does not fail when the keyring cannot be reached; it answers that nothing
  // is configured.
  EXPECT_EQ(call("biometric_status", {{"vaultPath", dir}}).body.dump(), R"({"configured":false})");
  ok("lock");
  // An unreachable keyring gets the same opening words as a missing item, and the vault stays
  // locked.
  EXPECT_TRUE(error("unlock_with_biometric", {{"path", dir}}).starts_with("No secure unlock credential found: "));
  EXPECT_FALSE(unlocked());
}

}  // namespace
}  // namespace vault_desktop::commands
