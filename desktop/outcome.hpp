#pragma once
// Outcome<T>: a value or the message text of a failure. The command layer answers the UI with
// texts, not VaultError kinds, so its own steps return these.
#include <string>
#include <utility>
#include <variant>

namespace vault_desktop {

struct Failure {
  std::string text;
};

template <class T>
class [[nodiscard]] Outcome {
 public:
  Outcome(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Outcome(Failure f) : v_(std::in_place_index<1>, std::move(f)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const std::string& error() const { return std::get<1>(v_).text; }
  T& operator*() & { return value(); }
  T* operator->() { return &value(); }

 private:
  std::variant<T, Failure> v_;
};

}  // namespace vault_desktop
