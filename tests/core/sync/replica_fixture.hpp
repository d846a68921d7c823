#pragma once
// Replicas of one vault for the replication tests: real vaults on disk (tmpfs when there is one),
// cheap key derivation, a manual clock each. A device joins as a paired one does: the first vault
// admits it and makes a snapshot, from which the new device builds its vault.
// An op forge writes the kinds this system never writes itself (revokes, agents, policies,
// review decisions) into a replica's own log and applies them there.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/agent/labels.hpp"
#include "core/codec/text.hpp"
#include "core/crypto/cipher.hpp"
#include "core/crypto/kdf.hpp"
#include "core/crypto/keys.hpp"
#include "core/sync/engine.hpp"
#include "core/sync/labels.hpp"
#include "core/sync/snapshot.hpp"
#include "core/sync/state_hash.hpp"
#include "core/vault/op_log.hpp"
#include "core/vault/op_writer.hpp"
#include "core/vault/vault.hpp"
#include "support/must.hpp"

namespace vault_core::sync_test {

using test::must;
using test::must_ok;

inline constexpr crypto::KdfParams kSmall{8, 1, 1};
inline constexpr std::uint64_t kT0 = 1'700'000'000'000ULL;
inline constexpr std::string_view kPassword = "correct horse battery";

inline std::filesystem::path scratch_root() {
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec)) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (scratch_root() / "qb-sync-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct Replica {
  std::filesystem::path dir;
  std::unique_ptr<ManualClock> clock;
  std::optional<Vault> vault;

  Vault& v() { return *vault; }
  std::string channel() { return "p2p:" + v().device_id().to_string(); }
};

// Joins a new device to `host` through the real sequence and returns its open vault.
inline Vault join_new_device(Replica& host, const std::filesystem::path& dir, const platform::Key32& vault_key,
                             const Clock& clock) {
  const codec::Uuid id = codec::Uuid::new_v4();
  const auto pair = crypto::keys::SigningKeyPair::generate();
  const auto exchange = crypto::keys::generate_x25519_identity_keypair();
  const sync::Snapshot snap = must(host.v().admit_joining_device(id, exchange.second, pair.public_key()));
  // The new device's own header, its key sealed for its own id under the same password, as the
  // pairing command writes it, so the joined vault opens with the password too.
  VaultHeader header = must(VaultHeader::read_from_file(host.dir / "vault.header"));
  header.device_id = id;
  const platform::Key32 master =
      must(crypto::kdf::derive_master_key(codec::bytes_of(kPassword), header.salt, header.kdf_params));
  header.encrypted_vault_key = must(crypto::cipher::encrypt(master, vault_key.bytes(), header.password_wrap_data()));
  return must(Vault::join_from_snapshot(dir, header, vault_key, id, pair, exchange.first, host.v().device_id(), snap,
                                        must(host.v().sealed_key_ring()), clock));
}

// N replicas; replica 0 created the vault and admitted the first `joined` others (all of them by
// default); the rest join later through join().
class ReplicaSet {
 public:
  explicit ReplicaSet(std::size_t n, std::uint64_t t0 = kT0, std::optional<std::size_t> joined = std::nullopt) {
    for (std::size_t i = 0; i < n; ++i) {
      Replica r;
      r.dir = root_.path() / ("r" + std::to_string(i));
      r.clock = std::make_unique<ManualClock>(t0);
      replicas_.push_back(std::move(r));
    }
    auto created = must(Vault::create(replicas_[0].dir, codec::bytes_of(kPassword), kSmall, *replicas_[0].clock));
    vault_key_ = created.vault.vault_key();
    replicas_[0].vault.emplace(std::move(created.vault));
    for (std::size_t i = 1; i < std::min(n, joined.value_or(n)); ++i) join(i, 0);
  }

  bool joined(std::size_t i) const { return replicas_[i].vault.has_value(); }
  void join(std::size_t i, std::size_t host) {
    // The host's key of the moment: after a rotation it is no longer the one the vault began with.
    replicas_[i].vault.emplace(
        join_new_device(replicas_[host], replicas_[i].dir, replicas_[host].v().vault_key(), *replicas_[i].clock));
  }

  std::size_t size() const { return replicas_.size(); }
  Replica& operator[](std::size_t i) { return replicas_[i]; }
  const platform::Key32& vault_key() const { return vault_key_; }

 private:
  ScratchDir root_;
  std::vector<Replica> replicas_;
  platform::Key32 vault_key_;
};

// Everything src has that dst lacks, applied on dst under src's channel.
inline sync::SyncOutcome deliver(Replica& src, Replica& dst) {
  const auto ops = must(src.v().ops_since(must(dst.v().version_vector())));
  return must(dst.v().apply_remote_ops_with_peer_vv(ops, must(src.v().version_vector()), src.channel()));
}

inline std::vector<std::uint8_t> seal(const platform::Key32& key, std::string_view text,
                                      std::span<const std::uint8_t> ad = {}) {
  return must(crypto::cipher::encrypt(key, codec::bytes_of(text), ad));
}

inline std::string open_text(const platform::Key32& key, std::span<const std::uint8_t> sealed,
                             std::span<const std::uint8_t> ad = {}) {
  auto plain = must(crypto::cipher::decrypt(key, sealed, ad));
  return std::string(codec::text_of(plain.bytes()));
}

// Writes one operation of `kind` into r's own log and applies it there, as another writer of the
// vault would have.
inline crdt::Operation forge(Vault& v, crdt::OpType kind, std::optional<codec::Uuid> target,
                             std::optional<std::string> field_key, std::vector<std::uint8_t> delta) {
  return must(write_under_ops(v, [&](OpContext& ctx) -> Result<crdt::Operation> {
    QB_ASSIGN_OR_RETURN(crdt::Operation op, ctx.emit(kind, target, field_key, delta));
    const platform::Key32 key = v.vault_key();
    Result<sync::ApplyResult> r = sync::ApplyResult::applied();
    switch (kind) {
      case crdt::OpType::DeviceRevoke: r = sync::apply_device_revoke(ctx.db(), op); break;
      case crdt::OpType::AgentRegister: r = sync::apply_agent_register(ctx.db(), key, op); break;
      case crdt::OpType::AgentRevoke: r = sync::apply_agent_revoke(ctx.db(), key, op); break;
      case crdt::OpType::PolicyUpdate: r = sync::apply_policy_update(ctx.db(), key, op); break;
      case crdt::OpType::DeleteReview: r = sync::apply_delete_review_decision(ctx.db(), op); break;
      default: break;
    }
    if (!r.ok()) return std::move(r).error();
    return op;
  }));
}

// ---- Logical state: what two converged replicas must agree on ----

inline std::vector<std::vector<std::string>> rows(store::VaultDb& db, const std::string& sql) {
  auto s = must(db.prepare(sql));
  std::vector<std::vector<std::string>> out;
  while (must(s.step())) {
    std::vector<std::string> row;
    for (int c = 0; c < s.column_count(); ++c) {
      if (s.column_is_null(c)) {
        row.emplace_back("NULL");
      } else if (auto b = s.column_blob(c); b.ok()) {
        row.emplace_back(b->begin(), b->end());
      } else if (auto i = s.column_i64(c); i.ok()) {
        row.push_back(std::to_string(*i));
      } else {
        row.push_back(must(s.column_text(c)));
      }
    }
    out.push_back(std::move(row));
  }
  return out;
}

inline std::string describe_content(const EntryContent& c) {
  std::string out;
  for (const auto& [name, f] : c.fields)
    out += name + "=" + std::string(f.value.begin(), f.value.end()) + "@" + std::to_string(f.hlc.wall_time) + "." +
           std::to_string(f.hlc.logical) + "." + f.hlc.device_id.to_string() + ";";
  return out;
}

inline EntryContent open_content(const platform::Key32& key, std::span<const std::uint8_t> blob) {
  if (blob.empty()) return {};
  auto plain = must(crypto::cipher::decrypt(key, blob, {}));
  return must(EntryContent::from_bytes(plain.bytes()));
}

// Decrypted entries, devices, agents and policies, one text line per row.
inline std::vector<std::string> logical_state(Vault& v) {
  const platform::Key32 key = v.vault_key();
  std::vector<std::string> out;
  {
    auto s = must(v.db().prepare(
        "SELECT id, encrypted_blob, hlc_wall, hlc_logical, hlc_device, deleted, deleted_at, created_at FROM entries "
        "ORDER BY id"));
    while (must(s.step())) {
      const auto blob = must(s.column_blob(1));
      const auto deleted_at = must(s.column_opt_i64(6));
      out.push_back("entry " + must(s.column_text(0)) + " {" + describe_content(open_content(key, blob)) +
                    "} clock=" + std::to_string(must(s.column_i64(2))) + "." + std::to_string(must(s.column_i64(3))) +
                    "." + must(s.column_text(4)) + " deleted=" + std::to_string(must(s.column_i64(5))) +
                    " deleted_at=" + (deleted_at ? std::to_string(*deleted_at) : "NULL") +
                    " created_at=" + std::to_string(must(s.column_i64(7))));
    }
  }
  {
    auto s = must(v.db().prepare("SELECT device_id, hex(exchange_key), hex(signing_key), revoked FROM devices "
                                 "ORDER BY device_id"));
    while (must(s.step()))
      out.push_back("device " + must(s.column_text(0)) + " " + must(s.column_text(1)) + " " +
                    must(s.column_text(2)) + " revoked=" + std::to_string(must(s.column_i64(3))));
  }
  {
    auto s = must(v.db().prepare("SELECT agent_id, name_enc, agent_type, policy_id, created_by, created_at, status "
                                 "FROM agents ORDER BY agent_id"));
    while (must(s.step())) {
      const std::string id = must(s.column_text(0));
      std::vector<std::uint8_t> ad(agent::kAgentNameLabel.begin(), agent::kAgentNameLabel.end());
      const auto uuid = *codec::Uuid::parse(id);
      ad.insert(ad.end(), uuid.bytes.begin(), uuid.bytes.end());
      out.push_back("agent " + id + " " + open_text(key, must(s.column_blob(1)), ad) + " " + must(s.column_text(2)) +
                    " " + must(s.column_text(3)) + " " + must(s.column_text(4)) + " " +
                    std::to_string(must(s.column_i64(5))) + " " + must(s.column_text(6)));
    }
  }
  {
    auto s = must(v.db().prepare(
        "SELECT policy_id, name, config_enc, created_at, updated_at FROM policies ORDER BY policy_id"));
    while (must(s.step()))
      out.push_back("policy " + must(s.column_text(0)) + " " + must(s.column_text(1)) + " " +
                    open_text(key, must(s.column_blob(2))) + " " + std::to_string(must(s.column_i64(3))) + " " +
                    std::to_string(must(s.column_i64(4))));
  }
  return out;
}

inline std::vector<std::vector<std::string>> op_log_rows(Vault& v) {
  return rows(v.db(), "SELECT " + std::string(kOpLogColumns) + " FROM op_log ORDER BY device_id, seq");
}

// Rows of `log` above the floor a joined replica started from (it never holds those below).
inline std::vector<std::vector<std::string>> above_floor(const std::vector<std::vector<std::string>>& log, Vault& v) {
  const auto meta = rows(v.db(), "SELECT value FROM vault_meta WHERE key = 'sync_vv_floor'");
  if (meta.empty()) return log;
  const std::vector<std::uint8_t> bytes(meta[0][0].begin(), meta[0][0].end());
  const crdt::VersionVector floor = must(crdt::VersionVector::from_bytes(bytes));
  std::vector<std::vector<std::string>> out;
  for (const auto& row : log) {
    const auto it = floor.entries.find(*codec::Uuid::parse(row[0]));
    if (it == floor.entries.end() || std::stoull(row[1]) > it->second) out.push_back(row);
  }
  return out;
}

// Every table the engine writes, byte for byte, and the state hash. The transport watermarks
// only when asked: an authentic operation raises them even when it is refused.
inline std::string full_dump(Vault& v, bool with_watermarks = true) {
  std::string out;
  for (const char* table : {"entries", "devices", "agents", "policies", "op_log", "isolated_ops",
                            "pending_delete_reviews", "conflict_history", "transport_watermarks", "vault_meta"}) {
    if (!with_watermarks && std::string_view(table) == "transport_watermarks") continue;
    out += std::string("== ") + table + "\n";
    for (const auto& row : rows(v.db(), std::string("SELECT * FROM ") + table + " ORDER BY 1, 2")) {
      for (const auto& c : row) out += c + "|";
      out += "\n";
    }
  }
  const auto h = must(sync::compute_state_hash(v.db()));
  out += std::string(h.begin(), h.end());
  return out;
}

inline std::int64_t count(Vault& v, const std::string& sql) {
  auto s = must(v.db().prepare(sql));
  EXPECT_TRUE(must(s.step()));
  return must(s.column_i64(0));
}

}  // namespace vault_core::sync_test
