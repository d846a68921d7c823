// Start-up time and idle memory of the quillborn program beside bare_webview: a bare GTK 3 +
// WebKitGTK 4.1 program showing one static page from a custom scheme in a window of the same size.
//
// Each repetition starts each program with posix_spawn on a fresh home and times from just before
// the spawn until its window shows the page's background colour at two points (XGetImage every
// 5 ms). Both pages paint the same background, so one method times both first frames. 10 s after
// that frame, Pss and Rss (smaps_rollup) are summed over the process and all its descendants (the
// WebKit web and network processes); then the window gets WM_DELETE_WINDOW and the whole tree is
// reaped. BM_QuillbornFirstScreen times the first screen past the "Loading..." frame (many pixels
// off the background) on a fresh home and again on the same home. Figures are medians over the
// repetitions. Needs an X display of its own: scripts/bench runs it under xvfb-run -a.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <benchmark/benchmark.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/desktop/gui/process.hpp"
#include "desktop/shell/app_config.hpp"

namespace vault_desktop::test {
bool close_window(unsigned long window);
}

namespace {

using namespace std::chrono_literals;
using vault_desktop::test::Child;
using vault_core::testing::TempDir;

constexpr int kRepetitions = 3;
constexpr auto kIdle = 10s;
constexpr auto kPoll = 5ms;
constexpr auto kFirstFrameLimit = 60s;
// The dark background of the program's page (--qb-bg-app in ui/src/app.css) and of bare_webview's.
constexpr unsigned long kPageColour = 0x0f0f12;
constexpr int kInset = 20;

// The "Loading..." frame shows the page's background and one short word; the first screen (tour or
// lock screen) has cards, text and buttons. More pixels than this off the background count as it.
constexpr long kScreenPixels = 4000;

struct Run {
  double first_frame_ms = 0;
  double screen_ms = 0;  // first frame with the first screen drawn (kScreenPixels)
  double pss_mib = 0;
  double rss_mib = 0;
  double processes = 0;
};

int ignore_x_error(Display*, XErrorEvent*) { return 0; }

std::vector<std::string> environment(const TempDir& home) {
  std::vector<std::string> env{"HOME=" + home.path().string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                               "XDG_DATA_HOME=" + (home / "data").string(),
                               "XDG_CACHE_HOME=" + (home / "cache").string(), "PATH=/usr/bin:/bin"};
  for (const char* v : {"DISPLAY", "XAUTHORITY"}) {
    if (const char* val = std::getenv(v)) env.push_back(std::string(v) + "=" + val);
  }
  return env;
}

// The viewable top-level window that `pid` put on the display (GTK sets _NET_WM_PID), or 0.
Window window_of(Display* d, pid_t pid) {
  const Atom wm_pid = XInternAtom(d, "_NET_WM_PID", False);
  Window root = 0, parent = 0, *kids = nullptr;
  unsigned n = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n) == 0) return 0;
  Window found = 0;
  for (unsigned i = 0; i < n && found == 0; ++i) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* prop = nullptr;
    if (XGetWindowProperty(d, kids[i], wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &prop) ==
            Success &&
        prop != nullptr) {
      XWindowAttributes a{};
      if (items == 1 && *reinterpret_cast<unsigned long*>(prop) == static_cast<unsigned long>(pid) &&
          XGetWindowAttributes(d, kids[i], &a) != 0 && a.map_state == IsViewable) {
        found = kids[i];
      }
      XFree(prop);
    }
  }
  if (kids != nullptr) XFree(kids);
  return found;
}

std::optional<unsigned long> pixel(Display* d, Window w, int x, int y) {
  XImage* img = XGetImage(d, w, x, y, 1, 1, AllPlanes, ZPixmap);
  if (img == nullptr) return std::nullopt;
  const unsigned long p = XGetPixel(img, 0, 0) & 0xffffff;
  XDestroyImage(img);
  return p;
}

bool shows_page(Display* d, Window w) {
  using vault_desktop::shell::kWindowHeight;
  using vault_desktop::shell::kWindowWidth;
  return pixel(d, w, kInset, kInset) == kPageColour &&
         pixel(d, w, kWindowWidth - kInset, kWindowHeight - kInset) == kPageColour;
}

// Pixels of the window that differ from the page's background.
long off_page_pixels(Display* d, Window w) {
  using vault_desktop::shell::kWindowHeight;
  using vault_desktop::shell::kWindowWidth;
  XImage* img = XGetImage(d, w, 0, 0, kWindowWidth, kWindowHeight, AllPlanes, ZPixmap);
  if (img == nullptr) return 0;
  long n = 0;
  for (int y = 0; y < kWindowHeight; ++y) {
    for (int x = 0; x < kWindowWidth; ++x) {
      if ((XGetPixel(img, x, y) & 0xffffff) != kPageColour) ++n;
    }
  }
  XDestroyImage(img);
  return n;
}

// Parent of every process, from /proc/<pid>/stat (the name may hold spaces and parentheses).
std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    if (rest >> state >> ppid) out[std::stoi(name)] = ppid;
  }
  return out;
}

std::vector<pid_t> tree(pid_t root) {
  const auto parent = parents();
  std::vector<pid_t> out{root};
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (const auto& [pid, ppid] : parent) {
      if (ppid == out[i]) out.push_back(pid);
    }
  }
  return out;
}

// Sums the kB figures of `field` (with its colon) in smaps_rollup of every process given.
double sum_mib(const std::vector<pid_t>& pids, const std::string& field) {
  double kb = 0;
  for (pid_t p : pids) {
    std::ifstream in("/proc/" + std::to_string(p) + "/smaps_rollup");
    // The first line names the address range; the rest are "Key:  value kB".
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string key;
      double value = 0;
      if (words >> key >> value && key == field) kb += value;
    }
  }
  return kb / 1024.0;
}

// Waits for the orphans that came to this process (a subreaper); kills what lingers.
void reap_orphans() {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (true) {
    const pid_t r = ::waitpid(-1, nullptr, WNOHANG);
    if (r < 0 && errno == ECHILD) return;
    if (r > 0) continue;
    if (std::chrono::steady_clock::now() > deadline) {
      for (pid_t p : tree(::getpid())) {
        if (p != ::getpid()) ::kill(p, SIGKILL);
      }
    }
    std::this_thread::sleep_for(20ms);
  }
}

// One start of `program`; the error text when it fails. With `idle` false it stops at the first frame.
// On `home` (a fresh one when null); with `screen` it also waits for the first screen.
std::string run_once(Display* d, const std::string& program, bool idle, Run& out, const TempDir* home = nullptr,
                     bool screen = false) {
  std::optional<TempDir> fresh;
  if (home == nullptr) home = &fresh.emplace("qb-bench-home");
  const auto t0 = std::chrono::steady_clock::now();
  Child child(program, {}, environment(*home));
  Window w = 0;
  bool painted = false, drawn = !screen;
  while (!(painted && drawn) && std::chrono::steady_clock::now() - t0 < kFirstFrameLimit) {
    if (w == 0) w = window_of(d, child.pid());
    if (!painted && w != 0 && shows_page(d, w)) {
      painted = true;
      out.first_frame_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }
    if (painted && !drawn && shows_page(d, w) && off_page_pixels(d, w) >= kScreenPixels) {
      drawn = true;
      out.screen_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }
    if (!(painted && drawn)) std::this_thread::sleep_for(kPoll);
  }
  if (!painted) out.first_frame_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::string error;
  if (!painted || !drawn) {
    error = program + ": " + (w == 0 ? "no window" : !painted ? "the page's background never appeared" : "the first screen never appeared");
  } else if (idle) {
    std::this_thread::sleep_for(kIdle);
    const auto pids = tree(child.pid());
    out.pss_mib = sum_mib(pids, "Pss:");
    out.rss_mib = sum_mib(pids, "Rss:");
    out.processes = static_cast<double>(pids.size());
  }
  if (w != 0) vault_desktop::test::close_window(w);
  const auto f = child.wait(30s);
  reap_orphans();
  if (error.empty() && f.status != 0) error = program + " ended with " + std::to_string(f.status) + ": " + f.err;
  return error;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_QuillbornStartup(benchmark::State& state) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    state.SkipWithError("no display: run under xvfb-run -a (scripts/bench does)");
    return;
  }
  XSetErrorHandler(ignore_x_error);  // windows come and go between the calls
  // WebKit's processes outlive the program briefly; as their subreaper this process reaps them.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const std::vector<std::string> programs{QB_QUILLBORN, QB_BARE_WEBVIEW};
  std::string error;
  for (auto _ : state) {
    std::vector<std::vector<Run>> runs(programs.size());
    // One untimed start each, so neither pays alone for a cold page cache.
    for (const auto& p : programs) {
      Run warm;
      if (error.empty()) error = run_once(d, p, false, warm);
    }
    for (int rep = 0; rep < kRepetitions && error.empty(); ++rep) {
      for (std::size_t i = 0; i < programs.size() && error.empty(); ++i) {
        Run r;
        error = run_once(d, programs[i], true, r);
        runs[i].push_back(r);
      }
    }
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    auto med = [&](std::size_t i, double Run::*field) {
      std::vector<double> v;
      for (const Run& r : runs[i]) v.push_back(r.*field);
      return median(v);
    };
    const double ms = med(0, &Run::first_frame_ms), bare_ms = med(1, &Run::first_frame_ms);
    const double pss = med(0, &Run::pss_mib), bare_pss = med(1, &Run::pss_mib);
    const double rss = med(0, &Run::rss_mib), bare_rss = med(1, &Run::rss_mib);
    state.SetIterationTime(ms / 1000.0);
    state.counters["bare_first_frame_ms"] = bare_ms;
    state.counters["first_frame_ratio"] = bare_ms > 0 ? ms / bare_ms : 0;
    state.counters["pss_MiB"] = pss;
    state.counters["bare_pss_MiB"] = bare_pss;
    state.counters["pss_ratio"] = bare_pss > 0 ? pss / bare_pss : 0;
    state.counters["rss_MiB"] = rss;
    state.counters["bare_rss_MiB"] = bare_rss;
    state.counters["rss_ratio"] = bare_rss > 0 ? rss / bare_rss : 0;
    state.counters["processes"] = med(0, &Run::processes);
    state.counters["bare_processes"] = med(1, &Run::processes);
    // Every start's first frame, so a reader sees the spread behind the medians.
    std::string label = "first frames (ms):";
    for (std::size_t i = 0; i < programs.size(); ++i) {
      label += i == 0 ? " quillborn" : "; bare";
      for (const Run& r : runs[i]) label += " " + std::to_string(static_cast<long>(r.first_frame_ms));
    }
    state.SetLabel(label);
  }
  XCloseDisplay(d);
}
BENCHMARK(BM_QuillbornStartup)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The first screen (tour or lock screen, drawn past the "Loading..." frame) on a fresh home and on
// the same home started again, beside the bare window's first frame (its page is all one frame),
// alternating in the same repetitions.
void BM_QuillbornFirstScreen(benchmark::State& state) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    state.SkipWithError("no display: run under xvfb-run -a (scripts/bench does)");
    return;
  }
  XSetErrorHandler(ignore_x_error);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::string error;
  for (auto _ : state) {
    std::vector<double> first, again, bare;
    Run warm;
    error = run_once(d, QB_BARE_WEBVIEW, false, warm);
    for (int rep = 0; rep < kRepetitions && error.empty(); ++rep) {
      TempDir home("qb-bench-home");
      Run a, b, c;
      error = run_once(d, QB_QUILLBORN, false, a, &home, true);
      if (error.empty()) error = run_once(d, QB_QUILLBORN, false, b, &home, true);
      if (error.empty()) error = run_once(d, QB_BARE_WEBVIEW, false, c);
      first.push_back(a.screen_ms);
      again.push_back(b.screen_ms);
      bare.push_back(c.first_frame_ms);
    }
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    const double f = median(first), r = median(again), b = median(bare);
    state.SetIterationTime(f / 1000.0);
    state.counters["first_screen_ms"] = f;
    state.counters["returning_screen_ms"] = r;
    state.counters["bare_first_frame_ms"] = b;
    state.counters["first_ratio"] = b > 0 ? f / b : 0;
    state.counters["returning_ratio"] = b > 0 ? r / b : 0;
    std::string label = "first:";
    for (double v : first) label += " " + std::to_string(static_cast<long>(v));
    label += "; returning:";
    for (double v : again) label += " " + std::to_string(static_cast<long>(v));
    label += "; bare:";
    for (double v : bare) label += " " + std::to_string(static_cast<long>(v));
    state.SetLabel(label);
  }
  XCloseDisplay(d);
}
BENCHMARK(BM_QuillbornFirstScreen)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
