#pragma once
// The pairing session store's error (namespace vault_core::pair): a stable wire code and message
// per kind. The message is also the display text.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vault_core::pair {

enum class PairErrorKind : std::uint8_t {
  NotFound,
  Expired,
  Consumed,
  Rejected,
  Unauthorized,
  ClientAuthAlreadySubmitted,
  BundleAlreadyUploaded,
  SasPending,
  ClientAuthMissing,
  TooMany,
};

class PairError {
 public:
  explicit PairError(PairErrorKind kind) : kind_(kind) {}
  // "pair session capacity reached (max={}); retry later"
  static PairError capacity_reached(std::uint64_t max);
  // "too many active pair sessions for vault (max={})"
  static PairError too_many_for_vault(std::uint64_t max);

  PairErrorKind kind() const { return kind_; }
  // "not_found", "expired", ..., "too_many".
  std::string_view code() const;
  std::string message() const;

  bool operator==(const PairError&) const = default;

 private:
  PairErrorKind kind_;
  std::string text_;  // TooMany only
};

// A value or a PairError.
template <class T>
class [[nodiscard]] PairResult {
 public:
  PairResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  PairResult(PairError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  PairResult(PairErrorKind kind) : v_(std::in_place_index<1>, PairError(kind)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const PairError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, PairError> v_;
};

using PairStatus = PairResult<std::monostate>;

}  // namespace vault_core::pair
