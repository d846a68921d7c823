#pragma once
// The core's single error type and the Result that carries a value or one.
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/codec/uuid.hpp"

namespace vault_core {

enum class ErrorKind : std::uint8_t {
  InvalidPassword,
  Encryption,
  InvalidKeyLength,
  InvalidHeader,
  AutoLocked,
  Database,
  Serialization,
  EntryNotFound,
  InvalidSignature,
  RekeyInProgress,
  DeviceRevoked,
  ClockDrift,
  RollbackDetected,
  RecoveryKeyMismatch,
  PasswordTooShort,
  Io,
};

class VaultError {
 public:
  static VaultError invalid_password();
  static VaultError encryption(std::string text);
  static VaultError invalid_key_length(std::uint64_t expected, std::uint64_t actual);
  static VaultError invalid_header(std::string text);
  static VaultError auto_locked();
  // The SQL library's result code and its own message for the failing call.
  static VaultError database(int sqlite_code, std::string sqlite_message);
  static VaultError serialization(std::string text);
  static VaultError entry_not_found(const codec::Uuid& id);
  static VaultError invalid_signature();
  static VaultError rekey_in_progress(std::uint8_t phase);
  static VaultError device_revoked(const codec::Uuid& id);
  static VaultError clock_drift(std::uint64_t remote_ms, std::uint64_t local_ms);
  static VaultError rollback_detected(std::uint64_t expected_min, std::uint64_t received);
  static VaultError recovery_key_mismatch();
  static VaultError password_too_short(std::uint64_t min_len);
  // An operating-system error number; rendered "description (os error N)".
  static VaultError io(int err);
  // An I/O failure that carries no number: the description alone.
  static VaultError io_text(std::string description);

  ErrorKind kind() const { return kind_; }
  // The rendered message (the kind's template with its payload).
  std::string message() const;
  // Payload accessors (meaningful only for the kinds that carry them).
  const std::string& text() const { return text_; }
  std::uint64_t a() const { return a_; }
  std::uint64_t b() const { return b_; }
  const codec::Uuid& uuid() const { return uuid_; }
  int os_error() const { return static_cast<int>(a_); }
  int sqlite_code() const { return static_cast<int>(a_); }

  bool operator==(const VaultError&) const = default;

 private:
  explicit VaultError(ErrorKind k) : kind_(k) {}
  ErrorKind kind_;
  std::string text_;
  std::uint64_t a_ = 0;
  std::uint64_t b_ = 0;
  codec::Uuid uuid_{};
};

// Result<T>: a value or a VaultError. Errors are values; nothing is thrown across modules.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(VaultError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }

  const VaultError& error() const& { return std::get<1>(v_); }
  VaultError&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, VaultError> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(VaultError error) : e_(std::move(error)) {}  // NOLINT

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const {}
  const VaultError& error() const& { return *e_; }
  VaultError&& error() && { return std::move(*e_); }

 private:
  std::optional<VaultError> e_;
};

using Status = Result<void>;

}  // namespace vault_core

// Early return of the error of a Result-valued expression.
#define QB_CAT_(a, b) a##b
#define QB_CAT(a, b) QB_CAT_(a, b)
#define QB_TRY(expr)                                   \
  do {                                                 \
    auto&& qb_try_r_ = (expr);                         \
    if (!qb_try_r_.ok()) return std::move(qb_try_r_).error(); \
  } while (0)
// QB_ASSIGN_OR_RETURN(auto x, f()); binds the value or returns the error.
#define QB_ASSIGN_OR_RETURN(lhs, expr) QB_ASSIGN_OR_RETURN_(QB_CAT(qb_r_, __LINE__), lhs, expr)
#define QB_ASSIGN_OR_RETURN_(tmp, lhs, expr) \
  auto tmp = (expr);                         \
  if (!tmp.ok()) return std::move(tmp).error(); \
  lhs = std::move(tmp).value()
