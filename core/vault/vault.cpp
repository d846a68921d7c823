#include "core/vault/vault.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "core/crypto/cipher.hpp"
#include "core/crypto/kdf.hpp"
#include "core/fs.hpp"
#include "core/rekey/rekey.hpp"
#include "core/store/migrations.hpp"
#include "core/vault/op_writer.hpp"
#include "core/vault/sql.hpp"
#include "core/vault/self_catchup.hpp"
#include "core/vault/staging.hpp"
#include "core/codec/text.hpp"

namespace vault_core {

namespace {

namespace fsys = std::filesystem;
using crypto::keys::SigningKeyPair;
using platform::Key32;

constexpr std::string_view kInsertOwnDeviceSql =
    "INSERT INTO devices (device_id, exchange_key, signing_key, last_seen, revoked) VALUES (?1, ?2, ?3, ?4, 0)";
constexpr std::string_view kHasIndexSql = "SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?1";

// A sealed key file holds one 32-byte key with its nonce and tag; anything far larger is not one.
constexpr std::uint64_t kMaxKeyFileBytes = 4096;

std::span<const std::uint8_t> label_bytes(std::string_view label) {
  return codec::bytes_of(label);
}

fsys::path in_dir(const fsys::path& dir, std::string_view name) { return dir / fsys::path(name); }

// Whether `p` is (or links to) a file with at least one byte.
bool nonempty_file(const fsys::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && st.st_size > 0;
}

// Whether the directory entry exists at all (a dangling symlink counts).
bool entry_exists(const fsys::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

Status refuse_unfinished(const fsys::path& dir) {
  if (entry_exists(in_dir(dir, kCreatingMarkerFileName)))
    return VaultError::invalid_header("vault creation was interrupted; create the vault again");
  return {};
}

void warn(std::string_view what, const VaultError& e) {
  const std::string line = "vault permission self-check warning (" + std::string(what) + "): " + e.message() + "\n";
  std::fputs(line.c_str(), stderr);
}

Status set_mode(const fsys::path& p, mode_t mode) {
  if (::chmod(p.c_str(), mode) != 0) return VaultError::io(errno);
  return {};
}

Result<Key32> key_of(const platform::SecureBytes& plain) {
  if (plain.size() != Key32::size()) return VaultError::invalid_key_length(Key32::size(), plain.size());
  return Key32(plain.bytes().first<32>());
}

Status seal_key_file(const fsys::path& path, const Key32& vault_key, const Key32& secret, std::string_view label) {
  QB_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> sealed,
                      crypto::cipher::encrypt(vault_key, secret.bytes(), label_bytes(label)));
  return fs::write_file_atomic(path, sealed, 0600);
}

Result<Key32> unseal_key_file(const std::vector<std::uint8_t>& sealed, const Key32& vault_key, std::string_view label) {
  QB_ASSIGN_OR_RETURN(const platform::SecureBytes plain, crypto::cipher::decrypt(vault_key, sealed, label_bytes(label)));
  return key_of(plain);
}

// The greatest (hlc_wall, hlc_logical) of a table's rows, if it has any.
Result<std::optional<std::pair<std::uint64_t, std::uint32_t>>> max_stamp(store::VaultDb& db, std::string_view sql) {
  QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare(sql));
  QB_ASSIGN_OR_RETURN(const bool row, s.step());
  if (!row) return std::optional<std::pair<std::uint64_t, std::uint32_t>>{};
  QB_ASSIGN_OR_RETURN(const std::uint64_t wall, s.column_u64(0));
  QB_ASSIGN_OR_RETURN(const std::uint32_t logical, s.column_u32(1));
  return std::optional<std::pair<std::uint64_t, std::uint32_t>>{{wall, logical}};
}

// Every file a creation writes, the database's side files included.
constexpr std::string_view kCreationFiles[] = {kHeaderFileName,    "vault.db-journal", "vault.db-wal",
                                               "vault.db-shm",     kDatabaseFileName,  kDeviceKeyFileName,
                                               kExchangeKeyFileName};

// One call of create's hold on its directory and what it has put there. Creations in one
// directory take turns through a lock on the directory itself, and a call notes which vault files
// are missing only once it holds that lock and its marker: every file that appears after that is
// its own, and a failure removes exactly those, never what a concurrent creation wrote.
class CreationUndo {
 public:
  explicit CreationUndo(fsys::path dir) : dir_(std::move(dir)) {}
  CreationUndo(const CreationUndo&) = delete;
  CreationUndo& operator=(const CreationUndo&) = delete;
  ~CreationUndo() {
    if (marker_fd_ >= 0) ::close(marker_fd_);
    if (dir_fd_ >= 0) ::close(dir_fd_);
  }

  // Makes the missing directories, narrows `dir` to 0700 and takes its lock; then refuses a
  // finished vault, or takes over the marker a killed creation left, or makes a new one.
  Status begin() {
    QB_TRY(make_directories());
    dir_fd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd_ < 0) return VaultError::io(errno);
    if (::fchmod(dir_fd_, 0700) != 0) return VaultError::io(errno);
    if (::flock(dir_fd_, LOCK_EX | LOCK_NB) != 0) return busy_or_io(errno);

    const fsys::path marker = in_dir(dir_, kCreatingMarkerFileName);
    if (entry_exists(marker)) {
      marker_fd_ = ::open(marker.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
      if (marker_fd_ < 0) return VaultError::io(errno);
      // A creation that runs holds its marker locked as well.
      if (::flock(marker_fd_, LOCK_EX | LOCK_NB) != 0) return busy_or_io(errno);
      // A killed creation's files: nothing was ever opened from them (the openings refuse the
      // directory while the marker stands), so they are replaced.
      for (std::string_view name : kCreationFiles) {
        if (::unlink(in_dir(dir_, name).c_str()) != 0 && errno != ENOENT) return VaultError::io(errno);
      }
    } else {
      if (entry_exists(in_dir(dir_, kHeaderFileName)) || entry_exists(in_dir(dir_, kDatabaseFileName)))
        return VaultError::invalid_header("create target already contains an existing vault");
      marker_fd_ = ::open(marker.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (marker_fd_ < 0) return VaultError::io(errno);
      made_marker_ = true;
      armed_ = true;
      if (::flock(marker_fd_, LOCK_EX | LOCK_NB) != 0) return busy_or_io(errno);
    }
    armed_ = true;
    for (std::string_view name : kCreationFiles) {
      if (!entry_exists(in_dir(dir_, name))) new_files_.push_back(in_dir(dir_, name));
    }
    return fs::sync_directory_of(marker);
  }

  // The last step of a creation: from here on the directory is a finished vault.
  Status finish() {
    const fsys::path marker = in_dir(dir_, kCreatingMarkerFileName);
    if (::unlink(marker.c_str()) != 0) return VaultError::io(errno);
    made_marker_ = false;
    QB_TRY(fs::sync_directory_of(marker));
    armed_ = false;
    return {};
  }

  // Removes what this call made once it held the directory; before that it made nothing there
  // but directories, which a concurrent creation may already be using, so they stay.
  void undo() const {
    if (!armed_) return;
    for (const auto& p : new_files_) ::unlink(p.c_str());
    if (made_marker_) ::unlink(in_dir(dir_, kCreatingMarkerFileName).c_str());
    // rmdir removes only empty directories: nothing else anyone put there is touched.
    for (const auto& d : new_dirs_) ::rmdir(d.c_str());
  }

 private:
  static VaultError busy_or_io(int err) {
    if (err == EWOULDBLOCK) return VaultError::invalid_header("vault creation is already in progress in this directory");
    return VaultError::io(err);
  }

  // mkdir from the outermost missing directory inwards; only those this call's mkdir made count
  // as its own (deepest first).
  Status make_directories() {
    std::vector<fsys::path> missing;
    for (fsys::path p = dir_; !p.empty() && !entry_exists(p); p = p.parent_path()) {
      missing.push_back(p);
      if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (::mkdir(it->c_str(), 0777) == 0) {
        new_dirs_.insert(new_dirs_.begin(), *it);
      } else if (errno != EEXIST) {
        return VaultError::io(errno);
      }
    }
    return {};
  }

  fsys::path dir_;
  int dir_fd_ = -1;
  int marker_fd_ = -1;
  bool made_marker_ = false;
  bool armed_ = false;  // this call holds the directory and its marker
  std::vector<fsys::path> new_dirs_;
  std::vector<fsys::path> new_files_;
};

// The stale-password check looks up each entry's password writes, and the checkpoint schedule
// counts this device's recent operations after every large batch; without these indexes each
// walks the log. Best effort: a failure (another connection holding the write lock) is one
// warning line, and the next opening tries again. A file of a newer schema is left exactly as it is.
void ensure_lookup_indexes(store::VaultDb& db) {
  struct Index {
    std::string_view name, create;
  };
  static constexpr std::array<Index, 2> kIndexes = {{
      {sql::kOpLogEntryIndexName, sql::kCreateOpLogEntryIndex},
      {sql::kOpLogDeviceWallIndexName, sql::kCreateOpLogDeviceWallIndex},
  }};
  for (const Index& index : kIndexes) {
    auto attempt = [&]() -> Status {
      QB_ASSIGN_OR_RETURN(const std::int32_t version, db.user_version());
      if (version != store::kSchemaVersion) return {};
      {
        QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare(kHasIndexSql));
        QB_TRY(s.bind_text(1, index.name));
        QB_ASSIGN_OR_RETURN(const bool present, s.step());
        if (present) return {};
      }
      return db.execute_batch(index.create);
    };
    if (Status s = attempt(); !s.ok()) {
      const std::string line = "vault open warning: could not create index " + std::string(index.name) + ": " +
                               s.error().message() + "\n";
      std::fputs(line.c_str(), stderr);
    }
  }
}

fsys::path full_path(const fsys::path& p) {
  std::error_code ec;
  fsys::path abs = fsys::absolute(p, ec);
  return ec ? p : abs;
}

}  // namespace

// ---- construction and opening ----

Vault::Vault(VaultHeader header, fsys::path header_path, store::VaultDb db, const Key32& vault_key,
             SigningKeyPair signing_key, crdt::HLC clock, std::uint64_t seq_cursor, const Clock& time)
    : time_(&time),
      auto_lock_timeout_(kAutoLockTimeout),
      last_activity_(time.monotonic()),
      seq_cursor_(seq_cursor),
      clock_(clock),
      device_id_(header.device_id),
      signing_key_(std::move(signing_key)),
      vault_key_(vault_key),
      db_(std::move(db)),
      header_path_(std::move(header_path)),
      header_(std::move(header)) {}

void Vault::permission_self_check(const fsys::path& dir) {
  std::error_code ec;
  fsys::create_directories(dir, ec);
  if (ec) {
    warn("dir", VaultError::io(ec.value()));
  } else if (Status s = set_mode(dir, 0700); !s.ok()) {
    warn("dir", s.error());
  }
  for (std::string_view name : {kHeaderFileName, kDatabaseFileName, kDeviceKeyFileName, kExchangeKeyFileName}) {
    const fsys::path p = in_dir(dir, name);
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) continue;
    if (Status s = set_mode(p, 0600); !s.ok()) warn(name, s.error());
  }
}

Result<CreatedVault> Vault::create(const fsys::path& dir, std::span<const std::uint8_t> password,
                                   const crypto::KdfParams& params, const Clock& time) {
  if (password.size() < kMinPasswordBytes) return VaultError::password_too_short(kMinPasswordBytes);
  CreationUndo undo(dir);
  Status held = undo.begin();
  // create_in's locals (the database connection above all) are gone before anything is removed.
  Result<CreatedVault> created = held.ok() ? create_in(dir, password, params, time) : Result<CreatedVault>(held.error());
  if (created.ok()) {
    if (Status done = undo.finish(); !done.ok()) created = done.error();
  }
  if (!created.ok()) undo.undo();
  return created;
}

Result<CreatedVault> Vault::create_in(const fsys::path& dir, std::span<const std::uint8_t> password,
                                      const crypto::KdfParams& params, const Clock& time) {
  const fsys::path header_path = full_path(in_dir(dir, kHeaderFileName));
  const fsys::path db_path = in_dir(dir, kDatabaseFileName);

  QB_ASSIGN_OR_RETURN(CreatedHeader made, VaultHeader::create_new(password, params));
  QB_TRY(made.header.write_to_file(header_path));

  QB_ASSIGN_OR_RETURN(store::VaultDb db, store::VaultDb::open(db_path, made.vault_key.bytes()));
  QB_TRY(set_mode(db_path, 0600));
  ensure_lookup_indexes(db);

  SigningKeyPair signing = SigningKeyPair::generate();
  auto [exchange_secret, exchange_public] = crypto::keys::generate_x25519_identity_keypair();
  QB_TRY(Vault::save_device_key(dir, made.vault_key, signing));
  QB_TRY(Vault::save_device_exchange_key(dir, made.vault_key, exchange_secret));

  const codec::Uuid device = made.header.device_id;
  {
    QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare(kInsertOwnDeviceSql));
    QB_TRY(s.bind_text(1, device.to_string()));
    QB_TRY(s.bind_blob(2, exchange_public));
    QB_TRY(s.bind_blob(3, signing.public_key()));
    QB_TRY(s.bind_u64(4, crdt::HLC::now(device, time).wall_time));
    QB_TRY(s.execute());
  }

  const crdt::HLC stamp = crdt::HLC::now(device, time);
  QB_ASSIGN_OR_RETURN(const crdt::Operation first,
                      crdt::Operation::new_signed(device, 1, stamp, crdt::OpType::DeviceAuth, std::nullopt,
                                                  std::nullopt, {}, signing));
  QB_TRY(insert_op(db, first));

  return CreatedVault{
      Vault(std::move(made.header), header_path, std::move(db), made.vault_key, std::move(signing), stamp, 1, time),
      made.recovery_key};
}

Result<Vault> Vault::open(const fsys::path& dir, std::span<const std::uint8_t> password, const Clock& time) {
  permission_self_check(dir);
  QB_TRY(refuse_unfinished(dir));
  QB_ASSIGN_OR_RETURN(VaultHeader header, VaultHeader::read_from_file(in_dir(dir, kHeaderFileName)));
  std::optional<Vault> opened;
  if (header.rekey_in_progress) {
    QB_ASSIGN_OR_RETURN(const rekey::RotationKeys keys, rekey::rotation_keys_from_password(header, password));
    QB_ASSIGN_OR_RETURN(Vault v, open_finishing_rotation(dir, std::move(header), keys.old_key, keys.new_key, time));
    opened.emplace(std::move(v));
  } else {
    QB_ASSIGN_OR_RETURN(const Key32 vault_key, header.unlock(password));
    QB_ASSIGN_OR_RETURN(Vault v, open_unlocked(dir, std::move(header), vault_key, time));
    opened.emplace(std::move(v));
  }
  // On failure the new Vault is released (closed and wiped) on the way out.
  QB_TRY(opened->apply_pending_remote_rekey(password));
  return std::move(*opened);
}

Result<Vault> Vault::open_with_vault_key(const fsys::path& dir, const Key32& vault_key, const Clock& time) {
  permission_self_check(dir);
  QB_TRY(refuse_unfinished(dir));
  QB_ASSIGN_OR_RETURN(VaultHeader header, VaultHeader::read_from_file(in_dir(dir, kHeaderFileName)));
  // The raw key cannot tell which half of an unfinished rotation it belongs to.
  if (header.rekey_in_progress) return VaultError::rekey_in_progress(header.rekey_phase);
  return open_unlocked(dir, std::move(header), vault_key, time);
}

Result<Vault> Vault::open_with_recovery_key(const fsys::path& dir, const Key32& recovery_key, const Clock& time) {
  permission_self_check(dir);
  QB_TRY(refuse_unfinished(dir));
  QB_ASSIGN_OR_RETURN(VaultHeader header, VaultHeader::read_from_file(in_dir(dir, kHeaderFileName)));
  if (header.rekey_in_progress) {
    QB_ASSIGN_OR_RETURN(const rekey::RotationKeys keys, rekey::rotation_keys_from_recovery_key(header, recovery_key));
    return open_finishing_rotation(dir, std::move(header), keys.old_key, keys.new_key, time);
  }
  Result<Key32> vault_key = header.unlock_with_recovery_key(recovery_key);
  if (!vault_key.ok()) {
    if (vault_key.error().kind() == ErrorKind::InvalidPassword) return VaultError::recovery_key_mismatch();
    return std::move(vault_key).error();
  }
  return open_unlocked(dir, std::move(header), *vault_key, time);
}

Result<Vault> Vault::open_unlocked(const fsys::path& dir, VaultHeader header, const Key32& vault_key,
                                   const Clock& time) {
  // Never create an empty database here: it would restart this device's sequence numbers and
  // hand peers numbers they already hold.
  // An empty file is no better: SQLCipher would take any key for it and the migrations would then
  // write a new schema under a key nobody proved.
  const fsys::path db_path = in_dir(dir, kDatabaseFileName);
  if (!nonempty_file(db_path)) return VaultError::invalid_header("vault database missing: " + db_path.string());
  QB_ASSIGN_OR_RETURN(store::VaultDb db, store::VaultDb::open(db_path, vault_key.bytes()));
  ensure_lookup_indexes(db);
  for (std::string_view name : {kHeaderFileName, kDeviceKeyFileName, kExchangeKeyFileName})
    fs::remove_stale_temporaries(dir, name, fs::kStaleTemporaryAgeS);
  for (std::string_view kind : {kRestoreStagingKind, kJoinStagingKind}) remove_stale_staging(full_path(dir), kind);

  QB_ASSIGN_OR_RETURN(SigningKeyPair signing, load_device_key(dir, vault_key));
  {
    // Only proves that the file unseals; the secret is not kept.
    QB_ASSIGN_OR_RETURN(const std::optional<Key32> exchange, load_device_exchange_key(dir, vault_key));
    (void)exchange;
  }
  return assemble(std::move(header), full_path(in_dir(dir, kHeaderFileName)), std::move(db), vault_key,
                  std::move(signing), time);
}

Result<Vault> Vault::assemble(VaultHeader header, fsys::path header_path, store::VaultDb db, const Key32& vault_key,
                              SigningKeyPair signing, const Clock& time) {
  const codec::Uuid device = header.device_id;
  std::uint64_t cursor = 0;
  QB_TRY(align_seq_cursor_with_db(db, device, cursor));

  // A stamp stored by any device may lie ahead of this machine's clock; start above all of them
  // so that a local edit always beats the stamps it replaces.
  crdt::HLC clock = crdt::HLC::now(device, time);
  for (std::string_view query : {sql::kMaxEntryStamp, sql::kMaxOpStamp}) {
    QB_ASSIGN_OR_RETURN(const auto stored, max_stamp(db, query));
    if (!stored) continue;
    const crdt::HLC candidate{stored->first, stored->second, device};
    if (candidate > clock) clock = candidate;
  }

  QB_ASSIGN_OR_RETURN(const bool unsettled, opens_unsettled(db, device));
  Vault v(std::move(header), std::move(header_path), std::move(db), vault_key, std::move(signing), clock, cursor, time);
  v.own_unsettled_ = unsettled;
  QB_ASSIGN_OR_RETURN(v.own_put_back_, waits_for_put_back(v.db_));
  return v;
}

// ---- key files ----

Result<SigningKeyPair> Vault::load_device_key(const fsys::path& dir, const Key32& vault_key) {
  Result<std::vector<std::uint8_t>> sealed = fs::read_file(in_dir(dir, kDeviceKeyFileName), kMaxKeyFileBytes);
  if (!sealed.ok()) return VaultError::invalid_header("device key not found: " + sealed.error().text());
  QB_ASSIGN_OR_RETURN(const Key32 seed, unseal_key_file(*sealed, vault_key, kDeviceKeyLabel));
  return SigningKeyPair::from_seed(seed.bytes());
}

Status Vault::save_device_key(const fsys::path& dir, const Key32& vault_key, const SigningKeyPair& pair) {
  const Key32 seed = pair.seed();
  return seal_key_file(in_dir(dir, kDeviceKeyFileName), vault_key, seed, kDeviceKeyLabel);
}

Result<std::optional<Key32>> Vault::load_device_exchange_key(const fsys::path& dir, const Key32& vault_key) {
  Result<std::vector<std::uint8_t>> sealed = fs::read_file(in_dir(dir, kExchangeKeyFileName), kMaxKeyFileBytes);
  if (!sealed.ok()) {
    if (sealed.error().os_error() == ENOENT) return std::optional<Key32>{};
    return VaultError::invalid_header("device exchange key not found: " + sealed.error().text());
  }
  QB_ASSIGN_OR_RETURN(const Key32 secret, unseal_key_file(*sealed, vault_key, kExchangeKeyLabel));
  return std::optional<Key32>{secret};
}

Status Vault::save_device_exchange_key(const fsys::path& dir, const Key32& vault_key, const Key32& secret) {
  return seal_key_file(in_dir(dir, kExchangeKeyFileName), vault_key, secret, kExchangeKeyLabel);
}

// ---- idle check and passwords ----

Status Vault::check_unlocked() const {
  if (!auto_lock_timeout_) return {};
  if (time_->monotonic() - last_activity_ > *auto_lock_timeout_) return VaultError::auto_locked();
  return {};
}

Status Vault::change_password(std::span<const std::uint8_t> old_password, std::span<const std::uint8_t> new_password) {
  {
    // The key only proves the old password; it is wiped at the end of this block.
    QB_ASSIGN_OR_RETURN(const Key32 proof, header_.unlock(old_password));
    (void)proof;
  }
  return reset_master_password_from_recovery(new_password);
}

Status Vault::reset_master_password_from_recovery(std::span<const std::uint8_t> new_password) {
  if (new_password.size() < kMinPasswordBytes) return VaultError::password_too_short(kMinPasswordBytes);
  // The new wrap keeps the file's costs, bounded as at every unlock (recovery needs no Argon2 to
  // open, so this is where a crafted header's costs would first be spent).
  QB_TRY(crypto::check_file_kdf_params(header_.kdf_params, "vault header"));
  const std::array<std::uint8_t, 32> salt = crypto::keys::generate_salt();
  QB_ASSIGN_OR_RETURN(const Key32 master, crypto::kdf::derive_master_key(new_password, salt, header_.kdf_params));
  const Key32 vault_key = vault_key_.unmask();
  const PasswordWrapData wrap_data =
      build_password_wrap_data(header_.vault_id, header_.version, header_.device_id, header_.rekey_epoch);
  QB_ASSIGN_OR_RETURN(std::vector<std::uint8_t> wrapped, crypto::cipher::encrypt(master, vault_key.bytes(), wrap_data));
  // Memory follows the file: a later header write must never persist a password the user was
  // told did not take.
  VaultHeader next = header_;
  next.salt = salt;
  next.encrypted_vault_key = std::move(wrapped);
  QB_TRY(next.write_to_file(header_path_));
  header_ = std::move(next);
  return {};
}

// ---- machinery for the vault's operations ----

Status Vault::guard() {
  QB_TRY(check_unlocked());
  touch();
  return {};
}

void Vault::touch() { last_activity_ = time_->monotonic(); }

crdt::HLC Vault::advance_clock() {
  clock_ = crdt::HLC::next(clock_, device_id_, *time_);
  return clock_;
}

Result<std::vector<std::uint8_t>> Vault::seal(std::span<const std::uint8_t> plaintext) const {
  const Key32 key = vault_key_.unmask();
  return crypto::cipher::encrypt(key, plaintext, {});
}

Result<platform::SecureBytes> Vault::unseal(std::span<const std::uint8_t> sealed) const {
  const Key32 key = vault_key_.unmask();
  return crypto::cipher::decrypt(key, sealed, {});
}

OpContext::OpContext(const Vault& vault, store::Transaction& tx)
    : vault_(vault), tx_(tx), cursor_(vault.seq_cursor_), clock_(vault.clock_) {}

Status OpContext::align_with_log() {
  QB_TRY(align_seq_cursor_with_db(tx_.db(), vault_.device_id_, cursor_));
  // The first provisional write records where the provisional numbers begin; later ones keep it.
  if (vault_.own_unsettled_) QB_TRY(mark_unsettled_from(tx_.db(), cursor_));
  return align_clock_with_db(tx_.db(), vault_.device_id_, clock_);
}

void OpContext::hand_back(Vault& vault, bool committed) const {
  if (committed) vault.seq_cursor_ = cursor_;
  vault.clock_ = clock_;
}

OpContext::Number OpContext::next() {
  clock_ = crdt::HLC::next(clock_, vault_.device_id_, *vault_.time_);
  ++cursor_;
  return Number{cursor_, clock_};
}

Result<crdt::Operation> OpContext::emit(const Number& n, crdt::OpType kind, std::optional<codec::Uuid> entry_id,
                                        std::optional<std::string> field_key, std::vector<std::uint8_t> payload) {
  QB_ASSIGN_OR_RETURN(crdt::Operation op,
                      crdt::Operation::new_signed(vault_.device_id_, n.seq, n.stamp, kind, std::move(entry_id),
                                                  std::move(field_key), std::move(payload), vault_.signing_key_));
  QB_TRY(insert_op_tx(tx_, op));
  return op;
}

}  // namespace vault_core
