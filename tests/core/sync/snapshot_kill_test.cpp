// A vault killed while it applies a large snapshot: whenever the child dies, the vault opens
// again holding all of the bundle or none of it, and SQLite finds the file whole.
// QB_SNAPSHOT_KILL_ROUNDS sets the number of kills (5 by default; 200 under the "long" label).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "core/crypto/cipher.hpp"
#include "core/sync/labels.hpp"
#include "core/sync/replica_fixture.hpp"
#include "core/sync/snapshot.hpp"
#include "core/sync/state_hash.hpp"

namespace vault_core::sync_test {
namespace {

namespace fsys = std::filesystem;
// This is both the number of rows added and the exact growth the test accepts: after a kill the
// entry count may be up by 0 or by 10,000, and any figure between means a partial apply.
constexpr int kEntries = 10'000;

// Text with no leading number gives 0 through atoi, and then the test does only its measured run.
int rounds() {
  const char* env = std::getenv("QB_SNAPSHOT_KILL_ROUNDS");
  return env ? std::atoi(env) : 5;
}

// A snapshot by `host` of its state plus kEntries new entries that the target lacks.
sync::Snapshot big_snapshot(Vault& host, const platform::Key32& key) {
  sync::SnapshotBundle bundle = must(sync::read_snapshot_bundle_from_db(host.db()));
  for (int i = 0; i < kEntries; ++i) {
    const std::string text = "entry " + std::to_string(i);
    bundle.entries.push_back({codec::Uuid::new_v4().to_string(), seal(key, text), static_cast<std::int64_t>(kT0 + i), 0,
                              host.device_id().to_string(), i % 7 == 0, std::nullopt, static_cast<std::int64_t>(kT0)});
    // Indices 0, 7, 14 and so on become tombstones, 1,429 of the 10,000, each deleted at its own
    // clock time. SELECT COUNT(*) counts them like live rows.
    if (bundle.entries.back().deleted) bundle.entries.back().deleted_at = static_cast<std::int64_t>(kT0 + i);
  }
  sync::Snapshot s;
  s.device_id = host.device_id();
  s.version_vector = must(host.version_vector());
  s.created_at = kT0;
  // The hash is read from a database, so the bundle is applied to a scratch one in memory; the
  // host's own tables never receive the new entries.
  auto scratch = must(store::VaultDb::open_in_memory(key.bytes()));
  must_ok(sync::Snapshot::apply(bundle, scratch, key));
  s.state_hash = must(sync::compute_state_hash(scratch));
  s.data = must(crypto::cipher::encrypt(key, sync::encode_snapshot_bundle(bundle),
                                        codec::bytes_of(sync::kSnapshotBundleLabel)));
  // The signature comes last because the payload takes in the device id, vector, state hash and
  // time set above.
  const auto sig = host.signing_key().sign(s.signing_payload());
  s.signature.assign(sig.begin(), sig.end());
  return s;
}

// Opens the vault from its directory, so the child works on a connection of its own and inherits
// none from the parent.
void apply_in(const fsys::path& dir, const platform::Key32& key, const sync::Snapshot& snap) {
  Vault v = must(Vault::open_with_vault_key(dir, key));
  must_ok(v.apply_snapshot_with_trust_override(snap));
}

TEST(SnapshotKill, AKilledApplyLeavesAllOfTheBundleOrNoneOfIt) {
  ScratchDir scratch;
  const fsys::path tmpl = scratch.path() / "template", work = scratch.path() / "work";
  platform::Key32 key;
  sync::Snapshot snap;
  std::int64_t entries_before = 0;
  {
    ReplicaSet set(2);
    key = set.vault_key();
    snap = big_snapshot(set[0].v(), key);
    entries_before = count(set[1].v(), "SELECT COUNT(*) FROM entries");
    const fsys::path b_dir = set[1].dir;
    // The vault is closed before its directory is copied, so the template is taken from files at
    // rest. The whole set then leaves scope before the first fork, because a SQLite connection
    // must not be carried into a child process.
    set[1].vault.reset();
    fsys::copy(b_dir, tmpl, fsys::copy_options::recursive);
  }
  const auto fresh_copy = [&] {
    // Each run starts from the same template; a round that applied everything would otherwise
    // spoil the next one's count.
    fsys::remove_all(work);
    fsys::copy(tmpl, work, fsys::copy_options::recursive);
  };

  // The child's whole run, measured as the kills will see it.
  const auto run_child = [&] {
    // The child leaves through _exit, so it runs no exit handlers of the test program and never
    // returns into the test body.
    const pid_t child = ::fork();
    if (child == 0) {
      apply_in(work, key, snap);
      ::_exit(0);
    }
    return child;
  };
  fresh_copy();
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t measured = run_child();
  ASSERT_GE(measured, 0);
  int measured_status = 0;
  ::waitpid(measured, &measured_status, 0);
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  // The timing counts only if this run was a complete apply, so the child must exit with 0 and the
  // vault must then hold every new entry.
  ASSERT_TRUE(WIFEXITED(measured_status) && WEXITSTATUS(measured_status) == 0);
  {
    Vault whole = must(Vault::open_with_vault_key(work, key));
    ASSERT_EQ(count(whole, "SELECT COUNT(*) FROM entries"), entries_before + kEntries);
  }

  // The fixed seed repeats the draws, but the delays scale with the measured time: if that was
  // 200,000 us, a kill falls between 0 and 220,000 us.
  std::mt19937 rng(24);
  int none = 0, all = 0;
  const int n = rounds();
  for (int round = 0; round < n; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fresh_copy();
    const pid_t child = run_child();
    ASSERT_GE(child, 0);
    // Points spread over the whole call, a little beyond its usual end too.
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<long>(0, took.count() * 11 / 10)(rng)));
    ::kill(child, SIGKILL);
    // A child that has already finished stays a zombie until this wait, so the kill cannot reach a
    // reused pid. The wait also ensures that the child is gone before the vault is opened.
    int status = 0;
    ::waitpid(child, &status, 0);

    Vault v = must(Vault::open_with_vault_key(work, key));
    EXPECT_EQ(rows(v.db(), "PRAGMA integrity_check"), (std::vector<std::vector<std::string>>{{"ok"}}));
    const std::int64_t got = count(v, "SELECT COUNT(*) FROM entries") - entries_before;
    EXPECT_TRUE(got == 0 || got == kEntries) << got;
    none += got == 0;
    all += got == kEntries;
    if (HasFailure()) break;
  }
  // This also fails when the loop stopped early, since the two counts then add up to less than n.
  EXPECT_EQ(none + all, n);
  std::printf("%d kills over %lld us: %d left none, %d all\n", n, static_cast<long long>(took.count()), none, all);
  // A handful of kills may all land on one side by chance, so both outcomes are demanded only from
  // 50 rounds on.
  if (n >= 50) {
    EXPECT_GT(none, 0);
    EXPECT_GT(all, 0);
  }
}

}  // namespace
}  // namespace vault_core::sync_test
