/*
 * Gives each pairing failure its wire code and its message. Both are fixed per kind except for the
 * TooMany message, which two factories build with the limit that was hit and store in the error.
 * Since equality compares that text too, two TooMany errors with different limits are not equal.
 */
#include "core/pair/error.hpp"

namespace vault_core::pair {

PairError PairError::capacity_reached(std::uint64_t max) {
  // The kind alone would leave the message empty; the text is what tells this case from the
  // per-vault one, as both share the code too_many.
  PairError e(PairErrorKind::TooMany);
  e.text_ = "pair session capacity reached (max=" + std::to_string(max) + "); retry later";
  return e;
}

PairError PairError::too_many_for_vault(std::uint64_t max) {
  PairError e(PairErrorKind::TooMany);
  e.text_ = "too many active pair sessions for vault (max=" + std::to_string(max) + ")";
  return e;
}

// The views point at string literals, so they stay valid after the error is gone.
std::string_view PairError::code() const {
  switch (kind_) {
    case PairErrorKind::NotFound: return "not_found";
    case PairErrorKind::Expired: return "expired";
    case PairErrorKind::Consumed: return "consumed";
    case PairErrorKind::Rejected: return "rejected";
    case PairErrorKind::Unauthorized: return "unauthorized";
    case PairErrorKind::ClientAuthAlreadySubmitted: return "client_auth_already_submitted";
    case PairErrorKind::BundleAlreadyUploaded: return "bundle_already_uploaded";
    case PairErrorKind::SasPending: return "sas_pending";
    case PairErrorKind::ClientAuthMissing: return "client_auth_missing";
    case PairErrorKind::TooMany: return "too_many";
  }
  // Reached only for a value outside the enumerators; a new kind needs a case in both switches.
  return "too_many";
}

std::string PairError::message() const {
  switch (kind_) {
    case PairErrorKind::NotFound: return "pair session not found or expired";
    case PairErrorKind::Expired: return "pair session expired";
    case PairErrorKind::Consumed: return "pair session already consumed";
    case PairErrorKind::Rejected: return "pair session rejected";
    case PairErrorKind::Unauthorized: return "unauthorized";
    case PairErrorKind::ClientAuthAlreadySubmitted:
      return "pair client auth already submitted; create a new session to retry join";
    case PairErrorKind::BundleAlreadyUploaded: return "pair bundle already uploaded";
    case PairErrorKind::SasPending: return "pair SAS confirmation pending";
    case PairErrorKind::ClientAuthMissing: return "pair client auth not submitted";
    // Empty when the error was made from the bare kind instead of by a factory.
    case PairErrorKind::TooMany: return text_;
  }
  return text_;
}

}  // namespace vault_core::pair
