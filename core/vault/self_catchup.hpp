#pragma once
// Internal helpers of the self catch-up (see "Catching up with itself" in vault.hpp) used by the
// vault's opening and its op writer.
#include <cstdint>
#include <optional>

#include "core/codec/uuid.hpp"
#include "core/error.hpp"
#include "core/store/db.hpp"

namespace vault_core {

// Whether a vault opened from its folder starts unsettled: it has another device that is not
// revoked, or an earlier opening left provisional operations or a re-issue list behind.
Result<bool> opens_unsettled(store::VaultDb& db, const codec::Uuid& own);
// Whether the mark outside the folder showed it put back, and the device waits for its history.
Result<bool> waits_for_put_back(store::VaultDb& db);
// Records `from` as the first provisional number unless one is recorded already.
Status mark_unsettled_from(store::VaultDb& db, std::uint64_t from);
// The recorded first provisional number, if any.
Result<std::optional<std::uint64_t>> unsettled_from(store::VaultDb& db);
// How far the device's own operations run in the log without a hole (0 when it lacks the first). Less
// than the highest only while some that came back wait for one that did not: lost on the way, or
// left out by a relay, and numbers were issued above it.
Result<std::uint64_t> own_unbroken(store::VaultDb& db, const codec::Uuid& own);
// The highest own number a peer or the relay has declared it holds while this device was
// unsettled (0 when none), and raising it.
Result<std::uint64_t> held_elsewhere(store::VaultDb& db);
Status note_held_elsewhere(store::VaultDb& db, std::uint64_t seq);

}  // namespace vault_core
