// The labels a relay push reads out of stored records (snapshots, and approval and audit
// envelopes that other devices signed): never crash, and agree with the records' own readers.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/agent/audit_log.hpp"
#include "core/agent/envelope.hpp"
#include "core/codec/text.hpp"
#include "core/sync/relay_wire.hpp"
#include "core/sync/snapshot.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace vault_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  if (auto s = sync::decode_snapshot(in); s.ok()) {
    auto label = sync::read_snapshot_label(in);
    QB_FUZZ_CHECK(label.ok() && label->device_id == s->device_id && label->created_at == s->created_at);
  } else {
    (void)sync::read_snapshot_label(in);
  }
  const auto text = codec::text_of(in);
  auto payload = sync::read_envelope_payload(text);
  if (auto e = agent::envelope_from_json(text); e.ok()) QB_FUZZ_CHECK(payload.ok() && *payload == e->payload);
  if (payload.ok()) {
    (void)sync::read_approval_label(codec::text_of(*payload));
    (void)agent::audit_log::audit_entry_from_json(codec::text_of(*payload));
  }
  return 0;
}
