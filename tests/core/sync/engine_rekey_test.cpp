// Receiving another device's RekeyComplete operation: what is stored, what is refused.
#include <gtest/gtest.h>

#include "core/rekey/rekey.hpp"
#include "core/rekey/sealed_vault.hpp"
#include "core/sync/engine.hpp"
#include "core/vault/meta.hpp"

namespace vault_core::rekey_test {
namespace {

using platform::Key32;
using sync::ApplyResult;

// Hands RekeyComplete operations straight to sync::apply_rekey_complete on a newly created vault
// and then reads op_log and vault_meta to see what was kept. The fixture builds the operation,
// optionally with a payload whose key is wrapped under a chosen key, and apply() passes the
// vault's own key, so only a payload wrapped under that key opens. The fixture tests cover the
// forms of the field key: absent, a bare epoch number, refused text and a full payload. The last
// test calls the payload parser alone, without a vault.
class ApplyRekeyComplete : public ::testing::Test {
 protected:
  // An operation of another device, signed by it, carrying `field_key`.
  crdt::Operation op(std::optional<std::string> field_key) {
    // A new device id each time lets every operation use seq 1 without two of them sharing a
    // device and number.
    const codec::Uuid device = codec::Uuid::new_v4();
    return must(crdt::Operation::new_signed(device, 1, crdt::HLC{1, 0, device}, crdt::OpType::RekeyComplete,
                                            std::nullopt, std::move(field_key), {}, signer_));
  }
  // The defaults give an acceptable payload. Each parameter lets a test spoil one property:
  // another wrapping key, a key of 31 bytes, or an empty recovery part.
  std::string payload(std::uint64_t epoch, const Key32& wrap_under, std::size_t key_bytes = 32,
                      Bytes recovery = Bytes(72, 9)) {
    const Bytes new_key(key_bytes, 7);
    const Bytes wrapped = must(crypto::cipher::encrypt(wrap_under, new_key, bytes_of(rekey::kRekeyWrapLabel)));
    return rekey::rekey_complete_payload_json(epoch, wrapped, recovery);
  }
  ApplyResult apply(const crdt::Operation& o) {
    return must(sync::apply_rekey_complete(vault_.db(), vault_.vault_key(), o));
  }
  std::int64_t ops_of(const crdt::Operation& o) {
    return count(vault_, "SELECT COUNT(*) FROM op_log WHERE tracking_id = '" + o.tracking_id.to_string() + "'");
  }
  // Counts rows only, so it notices a key that appears or vanishes but not a value overwritten in
  // place.
  std::int64_t meta_rows() { return count(vault_, "SELECT COUNT(*) FROM vault_meta"); }

  testing::TempDir dir_{"qb-engine-rekey"};
  // Declared after dir_, so it is destroyed first and the directory outlives the vault inside it.
  Vault vault_ = must(Vault::create(dir_ / "v", bytes_of(kPassword), kSmall)).vault;
  crypto::keys::SigningKeyPair signer_ = crypto::keys::SigningKeyPair::generate();
};

TEST_F(ApplyRekeyComplete, WithoutFieldKeyTheOperationIsOnlyRecorded) {
  const crdt::Operation o = op(std::nullopt);
  const std::int64_t rows = meta_rows();
  EXPECT_EQ(apply(o), ApplyResult::applied());
  EXPECT_EQ(ops_of(o), 1);
  EXPECT_EQ(meta_rows(), rows);
}

TEST_F(ApplyRekeyComplete, AnEpochNumberStoresOnlyTheEpoch) {
  // The stored text is the parsed number written anew, not the text received: "+007" becomes "7".
  // The last case is 2^64 - 1, the largest epoch that fits.
  const struct {
    std::string field_key, stored;
  } cases[] = {{"42", "42"}, {"+42", "42"}, {"+007", "7"}, {"18446744073709551615", "18446744073709551615"}};
  // The cases share one vault, so each one also overwrites the epoch of the case before. Going
  // from 42 to 7 shows that a lower number is taken.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field_key);
    const crdt::Operation o = op(c.field_key);
    EXPECT_EQ(apply(o), ApplyResult::applied());
    EXPECT_EQ(ops_of(o), 1);
    EXPECT_EQ(meta_text(vault_, meta::kRekeyEpoch), c.stored);
    EXPECT_EQ(meta_text(vault_, meta::kRekeyPendingEpoch), std::nullopt);
  }
}

TEST_F(ApplyRekeyComplete, RefusalsWriteNothing) {
  const Key32 stranger = crypto::keys::generate_random_key();
  const Key32 own = vault_.vault_key();
  // The messages follow three stages: text that does not read, a wrapped key that does not open
  // under the vault key, and opened material of the wrong size. Among the unreadable ones,
  // 18446744073709551616 is 2^64, one too many, and 256 does not fit a byte.
  const struct {
    std::string field_key, message;
  } cases[] = {
      {"-42", "invalid rekey complete payload"},
      {" 42", "invalid rekey complete payload"},
      {"", "invalid rekey complete payload"},
      {"18446744073709551616", "invalid rekey complete payload"},
      {"{\"rekey_epoch\":1,\"wrapped_new_vault_key\":[1]}", "invalid rekey complete payload"},
      {"{\"rekey_epoch\":1,\"rekey_epoch\":1,\"wrapped_new_vault_key\":[],\"recovery_wrapped_vk\":[1]}",
       "invalid rekey complete payload"},
      {"{\"rekey_epoch\":1,\"wrapped_new_vault_key\":[256],\"recovery_wrapped_vk\":[1]}",
       "invalid rekey complete payload"},
      {payload(1, own) + "x", "invalid rekey complete payload"},
      {payload(1, stranger), "invalid rekey wrapped key payload"},
      {payload(1, own, 31), "invalid rekey payload key material"},
      {payload(1, own, 32, {}), "invalid rekey payload key material"},
  };
  const std::int64_t rows = meta_rows();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field_key);
    const crdt::Operation o = op(c.field_key);
    EXPECT_EQ(apply(o), ApplyResult::failed(c.message));
    EXPECT_EQ(ops_of(o), 0);
    EXPECT_EQ(meta_rows(), rows);
  }
}

TEST_F(ApplyRekeyComplete, APayloadIsLeftPendingAndTheLastOneWins) {
  const Key32 own = vault_.vault_key();
  const std::string first = payload(9, own);
  EXPECT_EQ(apply(op(first)), ApplyResult::applied());
  EXPECT_EQ(meta_text(vault_, meta::kRekeyEpoch), "9");
  EXPECT_EQ(meta_text(vault_, meta::kRekeyPendingEpoch), "9");
  // The expected blob is taken from the text that was applied. What is stored is the key still
  // wrapped, not the opened one.
  const auto parsed = must(sync::parse_rekey_complete_payload(first));
  auto s = must(vault_.db().prepare("SELECT value FROM vault_meta WHERE key = ?1"));
  must_ok(s.bind_text(1, meta::kRekeyPendingWrappedNewVaultKey));
  ASSERT_TRUE(must(s.step()));
  EXPECT_EQ(must(s.column_blob(0)), parsed.wrapped_new_vault_key);

  // A lower epoch still replaces it: the next opening decides.
  EXPECT_EQ(apply(op(payload(0, own))), ApplyResult::applied());
  // Epoch 0 after 9.
  EXPECT_EQ(meta_text(vault_, meta::kRekeyPendingEpoch), "0");
}

TEST(RekeyPayloadReader, TakesEitherFormExtraMembersAndStrings) {
  const auto object = must(sync::parse_rekey_complete_payload(
      " {\"recovery_wrapped_vk\":\"ab\",\"extra\":{\"x\":[true]},\"wrapped_new_vault_key\":[1,2],\"rekey_epoch\":3} "));
  EXPECT_EQ(object.rekey_epoch, 3u);
  EXPECT_EQ(object.wrapped_new_vault_key, (Bytes{1, 2}));
  // A JSON string stands for its characters' bytes, so "ab" reads as two bytes, just as an array
  // of two numbers would.
  EXPECT_EQ(object.recovery_wrapped_vk, (Bytes{'a', 'b'}));
  // Without names the position decides: epoch, wrapped key, recovery part.
  const auto array = must(sync::parse_rekey_complete_payload("[3,[1,2],\"ab\"]"));
  EXPECT_EQ(array.rekey_epoch, object.rekey_epoch);
  EXPECT_EQ(array.recovery_wrapped_vk, object.recovery_wrapped_vk);
  EXPECT_EQ(sync::parse_rekey_complete_payload("{\"wrapped_new_vault_key\":[],\"recovery_wrapped_vk\":[]}")
                .error()
                .text(),
            "missing field `rekey_epoch`");
}

}  // namespace
}  // namespace vault_core::rekey_test
