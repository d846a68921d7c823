/*
 * Pins the user-visible text and the kind of each error constructor in a table, then checks how
 * Result carries a value or an error through nested calls. The texts are compared whole, so a
 * change of wording, number format or prefix shows up here.
 */
#include "core/error.hpp"

#include <cerrno>
#include <gtest/gtest.h>

namespace vault_core {
namespace {

TEST(VaultError, EveryKindRendersItsTemplate) {
  auto id = *codec::Uuid::parse("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0ff");
  struct Case {
    VaultError e;
    ErrorKind kind;
    const char* text;
  };
  // Arguments do not all reach the text: the database code 1 is left out of the message, while the
  // errno in the last row appears both as the system's words and as a number.
  const Case cases[] = {
      {VaultError::invalid_password(), ErrorKind::InvalidPassword, "incorrect master password or header tampered"},
      {VaultError::encryption("argon2 params: time cost is too small"), ErrorKind::Encryption,
       "encryption failed: argon2 params: time cost is too small"},
      {VaultError::invalid_key_length(32, 16), ErrorKind::InvalidKeyLength, "invalid key length: expected 32, got 16"},
      {VaultError::invalid_header("header read: x"), ErrorKind::InvalidHeader, "invalid header: header read: x"},
      {VaultError::auto_locked(), ErrorKind::AutoLocked, "vault auto-locked due to inactivity"},
      {VaultError::database(1, "no such table: t"), ErrorKind::Database, "database error: no such table: t"},
      {VaultError::serialization("entry decode: bad"), ErrorKind::Serialization, "serialization error: entry decode: bad"},
      {VaultError::entry_not_found(id), ErrorKind::EntryNotFound, "entry not found: 0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0ff"},
      {VaultError::invalid_signature(), ErrorKind::InvalidSignature, "signature verification failed"},
      {VaultError::rekey_in_progress(3), ErrorKind::RekeyInProgress, "rekey in progress (phase 3)"},
      {VaultError::device_revoked(id), ErrorKind::DeviceRevoked, "device revoked: 0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0ff"},
      {VaultError::clock_drift(900, 500), ErrorKind::ClockDrift, "clock drift exceeded: remote 900ms vs local 500ms"},
      {VaultError::rollback_detected(10, 4), ErrorKind::RollbackDetected, "rollback detected: expected seq >= 10, got 4"},
      {VaultError::recovery_key_mismatch(), ErrorKind::RecoveryKeyMismatch, "recovery key does not match this vault"},
      {VaultError::password_too_short(8), ErrorKind::PasswordTooShort, "master password must be at least 8 characters"},
      {VaultError::io(ENOENT), ErrorKind::Io, "io error: No such file or directory (os error 2)"},
  };
  // Ties the table to 16 rows, so dropping one stops the build; adding a row means raising this
  // number.
  static_assert(std::size(cases) == 16);
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.kind(), c.kind);
    EXPECT_EQ(c.e.message(), c.text);
  }
  // An I/O error made from text has no errno, so the "(os error N)" suffix is absent.
  EXPECT_EQ(VaultError::io_text("short read").message(), "io error: short read");
  // The largest 64-bit value must print in full; a signed conversion would show -1.
  EXPECT_EQ(VaultError::rollback_detected(18446744073709551615ULL, 0).message(),
            "rollback detected: expected seq >= 18446744073709551615, got 0");
}

// Both returns convert implicitly to Result, the error as well as the plain int.
Result<int> half(int x) {
  if (x % 2) return VaultError::serialization("odd");
  return x / 2;
}
Result<int> quarter(int x) {
  // On success h is the halved value; an error from the first half leaves quarter at this line.
  QB_ASSIGN_OR_RETURN(int h, half(x));
  return half(h);
}

TEST(Result, PropagatesTheFirstError) {
  // 8 halves to 4 and then to 2.
  EXPECT_EQ(*quarter(8), 2);
  // 6 halves to 3, which the second half refuses as odd.
  auto r = quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "serialization error: odd");
}

}  // namespace
}  // namespace vault_core
