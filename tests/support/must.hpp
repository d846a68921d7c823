#pragma once
// Unwrapping results in tests: an error stops the test (gtest reports the exception with the
// error's message).
#include <stdexcept>
#include <utility>

#include "core/codec/decoded.hpp"
#include "core/error.hpp"

namespace vault_core::test {

template <class T>
T must(Result<T> r) {
  if (!r.ok()) throw std::runtime_error(r.error().message());
  return std::move(r).value();
}

template <class T>
T must(codec::Decoded<T> d) {
  if (!d.ok()) throw std::runtime_error(d.error().message);
  return std::move(d).value();
}

inline void must_ok(const Status& s) {
  if (!s.ok()) throw std::runtime_error(s.error().message());
}

}  // namespace vault_core::test
