// The pending-approvals listing, which the UI runs every 3 s on the window's thread while the
// Approvals screen is shown, over 1,000 and 10,000 record files (a tenth of them decided, a tenth
// expired, the bus off).
// Baseline in the same run: opening and reading the same files' bytes alone, no parsing.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/agent/approval.hpp"
#include "core/clock.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace approval = vault_core::agent::approval;
namespace stdfs = std::filesystem;
using vault_core::codec::Uuid;

constexpr std::uint64_t kNow = 1'700'000'000'000ULL;

template <class F>
double seconds(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void fill(const stdfs::path& vault, int n) {
  for (int i = 0; i < n; ++i) {
    approval::ApprovalRecord r;
    r.request.request_id = Uuid::new_v4();
    r.request.created_at_ms = kNow - 60'000 + static_cast<std::uint64_t>(i);
    r.request.expires_at_ms = i % 10 == 1 ? kNow - 1 : kNow + 300'000;
    r.request.tool_name = "vault.read_entry";
    r.request.operation = "read";
    r.request.purpose = "deploy the staging build for ticket " + std::to_string(i);
    r.request.agent_id = Uuid::new_v4();
    r.request.session_id = Uuid::new_v4();
    if (i % 10 == 0) {
      r.decision = approval::ApprovalDecision{approval::ApprovalDecisionKind::Approved, "desktop-user",
                                              "desktop_channel", kNow - 10};
    }
    if (!approval::write_record(vault, r).ok()) std::abort();
  }
}

// What any listing must do at least: open every record file and read its bytes.
std::size_t read_bytes_only(const stdfs::path& dir) {
  std::size_t total = 0;
  char buf[4096];
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) std::abort();
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) total += static_cast<std::size_t>(n);
    ::close(fd);
  }
  ::closedir(d);
  return total;
}

void BM_ListPending(benchmark::State& state) {
  ::unsetenv("QUILLBORN_APPROVAL_BUS_DIR");
  const int n = static_cast<int>(state.range(0));
  vault_core::testing::TempDir tmp("qb-approval-bench");
  fill(tmp.path(), n);
  const stdfs::path dir = approval::record_path(tmp.path(), Uuid{}).parent_path();
  const vault_core::ManualClock clock(kNow);
  double list_s = 0, read_s = 0;
  std::size_t pending = 0;
  for (auto _ : state) {
    const double s = seconds([&] {
      auto r = approval::list_pending_requests(tmp.path(), clock);
      if (!r.ok()) std::abort();
      pending = r->size();
    });
    read_s += seconds([&] { benchmark::DoNotOptimize(read_bytes_only(dir)); });
    list_s += s;
    state.SetIterationTime(s);
  }
  const double it = static_cast<double>(state.iterations());
  state.counters["files"] = n;
  state.counters["pending"] = static_cast<double>(pending);
  state.counters["list_ms"] = 1e3 * list_s / it;
  state.counters["read_bytes_ms"] = 1e3 * read_s / it;
  state.counters["ratio_to_read"] = list_s / read_s;
}
BENCHMARK(BM_ListPending)->Arg(1000)->Arg(10000)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
