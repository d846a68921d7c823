#pragma once
// A real vault with a value in each of the six sealed columns (written by SQL where nothing else
// writes them yet), an old unsealed agent name, a purged tombstone and rows whose sealed column is
// empty or NULL; and a reader that opens every sealed value under a given key.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/labels.hpp"
#include "core/codec/text.hpp"
#include "core/crypto/cipher.hpp"
#include "core/crypto/kdf.hpp"
#include "core/crypto/keys.hpp"
#include "core/rekey/rekey.hpp"
#include "core/vault/op_log.hpp"
#include "core/vault/vault.hpp"
#include "support/must.hpp"
#include "support/temp_dir.hpp"

namespace vault_core::rekey_test {

using test::must;
using test::must_ok;
using Bytes = std::vector<std::uint8_t>;

inline constexpr crypto::KdfParams kSmall{8, 1, 1};
inline constexpr std::string_view kPassword = "correct horse";
inline constexpr std::string_view kOldAgentName = "builder bot";
inline const std::string kAgentSealed = "6f3c1a52-8d7e-4b1f-9a2c-1e5d7b3a9c01";
inline const std::string kAgentPlain = "7a4d2b63-9e8f-4c20-8b3d-2f6e8c4b0d12";
inline const std::string kAgentJunk = "8b5e3c74-af90-4d31-9c4e-3a7f9d5c1e23";
inline const std::string kOtherDevice = "9c6f4d85-b0a1-4e42-8d5f-4b80ae6d2f34";

inline std::span<const std::uint8_t> bytes_of(std::string_view s) { return codec::bytes_of(s); }
inline std::string text_of(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

inline Bytes agent_ad(const std::string& agent_id) {
  Bytes ad(agent::kAgentNameLabel.begin(), agent::kAgentNameLabel.end());
  const codec::Uuid id = *codec::Uuid::parse(agent_id);
  ad.insert(ad.end(), id.bytes.begin(), id.bytes.end());
  return ad;
}

inline Bytes seal(const platform::Key32& key, std::string_view plain, std::span<const std::uint8_t> ad = {}) {
  return must(crypto::cipher::encrypt(key, bytes_of(plain), ad));
}

inline void exec_bound(store::VaultDb& db, std::string_view sql, const std::vector<Bytes>& blobs) {
  auto s = must(db.prepare(sql));
  for (std::size_t i = 0; i < blobs.size(); ++i) must_ok(s.bind_blob(static_cast<int>(i) + 1, blobs[i]));
  must(s.execute());
}

// Junk that is neither sealed under a vault key nor an old name: 48 bytes, not UTF-8.
inline Bytes junk_name() { return Bytes(48, 0xFF); }

// Fills the columns that no vault call writes yet; `entries` entries come through the vault.
inline void fill(Vault& vault, int entries) {
  for (int i = 0; i < entries; ++i) {
    const std::string n = std::to_string(i);
    must_ok(vault.create_entry_fields(codec::Uuid::new_v4(), {{"title", field_bytes("entry " + n)},
                                                              {"password", field_bytes("pw-" + n)}}));
  }
  const platform::Key32 key = vault.vault_key();
  store::VaultDb& db = vault.db();
  // A purged tombstone keeps its row with a zero-length blob.
  must_ok(db.execute_batch(
      "INSERT INTO entries (id, encrypted_blob, hlc_wall, hlc_logical, hlc_device, deleted, deleted_at, created_at) "
      "VALUES ('00000000-0000-4000-8000-000000000000', x'', 1, 0, 'd', 1, 5, 1)"));
  exec_bound(db,
             "INSERT INTO conflict_history (id, entry_id, field_key, old_value) VALUES ('c1', 'e', 'password', ?1)",
             {seal(key, "lost value")});
  must_ok(db.execute_batch("INSERT INTO conflict_history (id, entry_id, field_key, old_value) VALUES ('c2', 'e', 'f', NULL)"));
  exec_bound(db,
             "INSERT INTO policies (policy_id, name, config_enc, created_at, updated_at) VALUES ('p1', 'read', ?1, 1, 1)",
             {seal(key, "{\"scopes\":[\"read\"]}")});
  exec_bound(db,
             "INSERT INTO agents (agent_id, name_enc, agent_type, policy_id, created_by, created_at) VALUES ('" +
                 kAgentSealed + "', ?1, 'cli', 'p1', 'me', 1)",
             {seal(key, "sealed agent", agent_ad(kAgentSealed))});
  must_ok(db.execute_batch("INSERT INTO agents (agent_id, name_enc, agent_type, policy_id, created_by, created_at) "
                           "VALUES ('" + kAgentPlain + "', '" + std::string(kOldAgentName) + "', 'cli', 'p1', 'me', 1)"));
  exec_bound(db,
             "INSERT INTO agents (agent_id, name_enc, agent_type, policy_id, created_by, created_at) VALUES ('" +
                 kAgentJunk + "', ?1, 'cli', 'p1', 'me', 1)",
             {junk_name()});
  exec_bound(db,
             "INSERT INTO devices (device_id, name_enc, exchange_key, signing_key, last_seen, revoked) VALUES ('" +
                 kOtherDevice + "', ?1, x'00', x'00', 1, 0)",
             {seal(key, "laptop")});
}

// Every sealed value of the six columns, opened under `key` ("table/id" -> plaintext); a value
// that does not open is recorded as "!" followed by its raw bytes. Logged deltas keep the key of
// their time, so they open under `key` or an earlier key of the vault's ring.
inline std::map<std::string, std::string> open_all(store::VaultDb& db, const platform::Key32& key) {
  std::map<std::string, std::string> out;
  std::vector<platform::Key32> log_keys{key};
  if (auto ring = rekey::load_earlier_keys(db, key); ring.ok())
    for (const auto& e : *ring) log_keys.push_back(e.key);
  auto read = [&](std::string_view table, std::string_view sql, bool agent) {
    auto s = must(db.prepare(sql));
    while (must(s.step())) {
      const std::string id = must(s.column_text(0));
      if (s.column_is_null(1)) continue;
      Result<Bytes> blob = s.column_blob(1);
      const Bytes value = blob.ok() ? *blob : [&] {
        const std::string t = must(s.column_text(1));
        return Bytes(t.begin(), t.end());
      }();
      if (value.empty()) continue;
      const Bytes ad = agent ? agent_ad(id) : Bytes{};
      Result<platform::SecureBytes> plain = crypto::cipher::decrypt(key, value, ad);
      if (table == "op_log")
        for (std::size_t k = 1; k < log_keys.size() && !plain.ok(); ++k)
          plain = crypto::cipher::decrypt(log_keys[k], value, ad);
      out[std::string(table) + "/" + id] = plain.ok() ? text_of(plain->bytes()) : "!" + text_of(value);
    }
  };
  read("entries", "SELECT id, encrypted_blob FROM entries", false);
  read("op_log", "SELECT device_id || ':' || seq, encrypted_delta FROM op_log", false);
  read("conflict_history", "SELECT id, old_value FROM conflict_history", false);
  read("policies", "SELECT policy_id, config_enc FROM policies", false);
  read("agents", "SELECT agent_id, name_enc FROM agents", true);
  read("devices", "SELECT device_id, name_enc FROM devices", false);
  return out;
}

// What open_all gives after a rotation: the old unsealed name has been sealed, the junk stays.
inline std::map<std::string, std::string> expected_after(std::map<std::string, std::string> before) {
  before["agents/" + kAgentPlain] = std::string(kOldAgentName);
  return before;
}

}  // namespace vault_core::rekey_test

namespace vault_core::rekey_test {

// Device B of A's vault: A's directory copied, with B's own device id, salt, password wrap and
// key files (A's vault must have no write in flight).
inline void make_device_b(const std::filesystem::path& a, const std::filesystem::path& b,
                          std::string_view password_b, const platform::Key32& vault_key) {
  namespace fsys = std::filesystem;
  fsys::create_directories(b);
  fsys::permissions(b, fsys::perms::owner_all);
  for (const char* name : {"vault.db", "vault.header"}) fsys::copy_file(a / name, b / name);
  VaultHeader h = must(VaultHeader::read_from_file(b / "vault.header"));
  h.device_id = codec::Uuid::new_v4();
  h.salt = crypto::keys::generate_salt();
  const platform::Key32 master = must(crypto::kdf::derive_master_key(bytes_of(password_b), h.salt, h.kdf_params));
  h.encrypted_vault_key = must(crypto::cipher::encrypt(master, vault_key.bytes(), h.password_wrap_data()));
  must_ok(h.write_to_file(b / "vault.header"));
  must_ok(Vault::save_device_key(b, vault_key, crypto::keys::SigningKeyPair::generate()));
  must_ok(Vault::save_device_exchange_key(b, vault_key, crypto::keys::generate_random_key()));
}

// This device's operations of one kind, in sequence order.
inline std::vector<crdt::Operation> ops_of_kind(Vault& v, crdt::OpType kind) {
  auto s = must(v.db().prepare("SELECT " + std::string(kOpLogColumns) +
                               " FROM op_log WHERE op_type = ?1 AND device_id = ?2 ORDER BY seq"));
  must_ok(s.bind_i64(1, crdt::op_type_index(kind)));
  must_ok(s.bind_text(2, v.device_id().to_string()));
  std::vector<crdt::Operation> out;
  while (must(s.step())) out.push_back(must(row_to_op(s)));
  return out;
}

inline std::optional<std::string> meta_text(Vault& v, std::string_view key) {
  auto s = must(v.db().prepare("SELECT CAST(value AS TEXT) FROM vault_meta WHERE key = ?1"));
  must_ok(s.bind_text(1, key));
  if (!must(s.step())) return std::nullopt;
  return must(s.column_text(0));
}

inline std::int64_t count(Vault& v, const std::string& sql) {
  auto s = must(v.db().prepare(sql));
  if (!must(s.step())) return -1;
  return must(s.column_i64(0));
}

}  // namespace vault_core::rekey_test
