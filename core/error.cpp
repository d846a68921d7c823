/*
 * Builds the errors of the core and renders them as text. Each factory sets the kind and stores
 * its payload in shared fields: two numbers, a text and a UUID, whose meaning depends on the kind.
 * message() picks the template by kind and reads the same fields back, so a factory and its case
 * there must agree on which field holds what. Fields a factory does not set keep their defaults,
 * which keeps the member-by-member equality meaningful.
 */
#include "core/error.hpp"

#include <cstring>

namespace vault_core {

VaultError VaultError::invalid_password() { return VaultError(ErrorKind::InvalidPassword); }
VaultError VaultError::encryption(std::string text) {
  VaultError e(ErrorKind::Encryption);
  e.text_ = std::move(text);
  return e;
}
VaultError VaultError::invalid_key_length(std::uint64_t expected, std::uint64_t actual) {
  VaultError e(ErrorKind::InvalidKeyLength);
  // Expected goes in a_ and actual in b_; message() prints them in that order, and swapping them
  // would reverse the text.
  e.a_ = expected;
  e.b_ = actual;
  return e;
}
VaultError VaultError::invalid_header(std::string text) {
  VaultError e(ErrorKind::InvalidHeader);
  e.text_ = std::move(text);
  return e;
}
VaultError VaultError::auto_locked() { return VaultError(ErrorKind::AutoLocked); }
VaultError VaultError::database(int sqlite_code, std::string sqlite_message) {
  VaultError e(ErrorKind::Database);
  // Sign-extended on the way in so that sqlite_code() gets a negative code back by narrowing: -1
  // is stored as 2^64 - 1 and returns as -1. The rendered message shows only the text, not this
  // number.
  e.a_ = static_cast<std::uint64_t>(static_cast<std::int64_t>(sqlite_code));
  e.text_ = std::move(sqlite_message);
  return e;
}
VaultError VaultError::serialization(std::string text) {
  VaultError e(ErrorKind::Serialization);
  e.text_ = std::move(text);
  return e;
}
VaultError VaultError::entry_not_found(const codec::Uuid& id) {
  VaultError e(ErrorKind::EntryNotFound);
  e.uuid_ = id;
  return e;
}
VaultError VaultError::invalid_signature() { return VaultError(ErrorKind::InvalidSignature); }
VaultError VaultError::rekey_in_progress(std::uint8_t phase) {
  VaultError e(ErrorKind::RekeyInProgress);
  e.a_ = phase;
  return e;
}
VaultError VaultError::device_revoked(const codec::Uuid& id) {
  VaultError e(ErrorKind::DeviceRevoked);
  e.uuid_ = id;
  return e;
}
VaultError VaultError::clock_drift(std::uint64_t remote_ms, std::uint64_t local_ms) {
  VaultError e(ErrorKind::ClockDrift);
  // The remote time comes first, as message() expects.
  e.a_ = remote_ms;
  e.b_ = local_ms;
  return e;
}
VaultError VaultError::rollback_detected(std::uint64_t expected_min, std::uint64_t received) {
  VaultError e(ErrorKind::RollbackDetected);
  // a_ holds the lowest sequence number that would have been accepted, which message() prints
  // after ">=".
  e.a_ = expected_min;
  e.b_ = received;
  return e;
}
VaultError VaultError::recovery_key_mismatch() { return VaultError(ErrorKind::RecoveryKeyMismatch); }
VaultError VaultError::password_too_short(std::uint64_t min_len) {
  VaultError e(ErrorKind::PasswordTooShort);
  e.a_ = min_len;
  return e;
}
VaultError VaultError::io(int err) {
  VaultError e(ErrorKind::Io);
  // os_error() narrows this back to the original number.
  e.a_ = static_cast<std::uint64_t>(err);
  char buf[256];
  // GNU strerror_r returns the message pointer (possibly not buf).
  const char* msg = strerror_r(err, buf, sizeof buf);
  // The text is copied into the string here because msg may point into buf, which ends with this
  // function. For ENOENT on Linux this gives "No such file or directory (os error 2)", and
  // message() puts "io error: " before it.
  e.text_ = std::string(msg) + " (os error " + std::to_string(err) + ")";
  return e;
}
VaultError VaultError::io_text(std::string description) {
  // a_ stays 0, so os_error() returns 0 for such an error and callers cannot take a cause from it.
  VaultError e(ErrorKind::Io);
  e.text_ = std::move(description);
  return e;
}

std::string VaultError::message() const {
  using std::to_string;
  // There is no default case, so a compiler can warn when a new kind lacks its text.
  switch (kind_) {
    case ErrorKind::InvalidPassword: return "incorrect master password or header tampered";
    case ErrorKind::Encryption: return "encryption failed: " + text_;
    case ErrorKind::InvalidKeyLength:
      return "invalid key length: expected " + to_string(a_) + ", got " + to_string(b_);
    case ErrorKind::InvalidHeader: return "invalid header: " + text_;
    case ErrorKind::AutoLocked: return "vault auto-locked due to inactivity";
    case ErrorKind::Database: return "database error: " + text_;
    case ErrorKind::Serialization: return "serialization error: " + text_;
    case ErrorKind::EntryNotFound: return "entry not found: " + uuid_.to_string();
    case ErrorKind::InvalidSignature: return "signature verification failed";
    case ErrorKind::RekeyInProgress: return "rekey in progress (phase " + to_string(a_) + ")";
    case ErrorKind::DeviceRevoked: return "device revoked: " + uuid_.to_string();
    case ErrorKind::ClockDrift:
      return "clock drift exceeded: remote " + to_string(a_) + "ms vs local " + to_string(b_) + "ms";
    case ErrorKind::RollbackDetected:
      return "rollback detected: expected seq >= " + to_string(a_) + ", got " + to_string(b_);
    case ErrorKind::RecoveryKeyMismatch: return "recovery key does not match this vault";
    case ErrorKind::PasswordTooShort:
      return "master password must be at least " + to_string(a_) + " characters";
    case ErrorKind::Io: return "io error: " + text_;
  }
  // Reached only when kind_ holds a value that is none of the enumerators.
  return "unknown error";
}

}  // namespace vault_core
