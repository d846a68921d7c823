/*
 * Installs and removes the files that let a browser start this program as a native-messaging host,
 * and tells at startup whether the process was started that way. Registration resolves the running
 * executable, puts the helper in place, then builds the manifests in memory and writes those whose
 * bytes differ. Removal runs the other way: manifests, then the helper, then the directories left
 * empty. The paths come from HOME, the XDG variables and HostIds on each call, so both directions
 * have to see the same values to meet the same files. Failures travel up as text, and the first
 * one ends the run.
 */
#include "desktop/bridge/native_host.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "core/codec/white_space.hpp"

namespace vault_desktop::native_host_install {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDescription = "Quillborn Desktop - Password Manager Native Messaging Host";

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}
// ASCII only, so the result does not depend on the process locale; bytes of multi-byte characters
// pass through unchanged.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}
std::string err_text(const std::error_code& ec) { return ec.message() + " (os error " + std::to_string(ec.value()) + ")"; }
// Reads errno at the moment of the call, so the text has to be taken before a cleanup call such as
// close() can overwrite it.
std::string errno_text() { return err_text(std::error_code(errno, std::generic_category())); }

std::optional<fs::path> home_dir() {
  auto h = env("HOME");
  // An empty HOME counts as unset; otherwise the paths built on it would become relative to the
  // working directory.
  if (!h || h->empty()) return std::nullopt;
  return fs::path(*h);
}
std::optional<fs::path> xdg_dir(const char* var, const char* fallback) {
  // The XDG rules ignore relative values, so XDG_CONFIG_HOME=cfg falls back to ~/.config just as
  // an unset variable does.
  if (auto v = env(var); v && !v->empty() && (*v)[0] == '/') return fs::path(*v);
  if (auto h = home_dir()) return *h / fallback;
  return std::nullopt;
}

// Writes beside the target and renames over it, so a reader never sees half a file or none.
Outcome<bool> replace_file(const fs::path& target, std::string_view bytes, mode_t mode, const std::string& write_prefix) {
  const fs::path tmp = fs::path(target.string() + ".tmp");
  ::unlink(tmp.c_str());
  // O_EXCL fails if the name exists, which is why a leftover from an interrupted run is unlinked
  // first. It also ensures that the bytes go into a file created here.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return Failure{write_prefix + errno_text()};
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write() may accept only part of the buffer, so the loop goes on from `done`; an interrupted
    // call is simply repeated.
    const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      const std::string e = errno_text();
      ::close(fd);
      return Failure{write_prefix + e};
    }
    done += static_cast<std::size_t>(w);
  }
  ::close(fd);
  // The mode is set before the rename, so the helper is already executable when it appears under
  // its real name. chmod also sidesteps the umask, which open() applies. Mode 0 keeps the
  // permissions open() gave.
  if (mode != 0 && ::chmod(tmp.c_str(), mode) != 0) return Failure{"chmod helper: " + errno_text()};
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    // A nonzero mode also marks the target as the helper, which selects the wording of the error.
    return Failure{(mode != 0 ? std::string("activate helper: ") : write_prefix) + errno_text()};
  }
  return true;
}

// One browser's manifest directory and the content meant for it. The file name is not held here;
// registration adds it from app_id.
struct ManifestSpot {
  fs::path dir;
  nlohmann::ordered_json manifest;
};

}  // namespace

bool native_host_install_disabled() {
  // Only a value that means yes settles the matter here. With "0" or "off" control falls through,
  // and the sandbox variable can still disable installation.
  if (auto v = env("QUILLBORN_DISABLE_NATIVE_HOST_INSTALL")) {
    const std::string t = lower(std::string(vault_core::codec::trim_white_space(*v)));
    if (t == "1" || t == "on" || t == "yes" || t == "true") return true;
  }
  if (auto v = env("APP_SANDBOX_CONTAINER_ID")) return !vault_core::codec::trim_white_space(*v).empty();
  return false;
}

Outcome<fs::path> native_host_base_dir() {
  auto data = xdg_dir("XDG_DATA_HOME", ".local/share");
  if (!data) return Failure{"data_local_dir unavailable"};
  return *data / "Quillborn" / "native-host";
}

// The file name matters beyond this function: its stem contains "native-host", which is how
// should_run_native_host_proxy recognises a start through the link. The directory names are
// matched again when uninstalling.
Outcome<fs::path> native_host_helper_path() {
  auto base = native_host_base_dir();
  if (!base.ok()) return Failure{base.error()};
  return base.value() / "bin" / "quillborn-native-host";
}

nlohmann::ordered_json chromium_manifest(std::string_view helper, std::string_view first, std::string_view second,
                                         std::string_view app_id) {
  // ordered_json keeps insertion order, and installed manifests are compared byte for byte.
  // Reordering these members, or swapping `first` and `second`, makes existing files count as
  // changed and be rewritten.
  nlohmann::ordered_json m;
  m["allowed_origins"] = {"chrome-extension://" + std::string(first) + "/",
                          "chrome-extension://" + std::string(second) + "/"};
  m["description"] = kDescription;
  m["name"] = app_id;
  m["path"] = helper;
  m["type"] = "stdio";
  return m;
}

std::string manifest_text(const nlohmann::ordered_json& manifest) { return manifest.dump(2); }

std::string helper_script(std::string_view appimage) {
  // Inside single quotes the shell treats only the quote itself as special. Each one closes the
  // string, adds an escaped quote and opens it again: /opt/it's.AppImage becomes
  // '/opt/it'\''s.AppImage'.
  std::string quoted = "'";
  for (char c : appimage) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted.push_back(c);
    }
  }
  quoted += "'";
  // exec replaces the shell, so the program itself holds the browser's stdin and stdout pipes. The
  // flag selects proxy mode, since the AppImage's own name need not contain "native-host", and
  // "$@" passes on the browser's arguments.
  return "#!/usr/bin/env sh\nexec " + quoted + " --native-messaging \"$@\"\n";
}

namespace {

// The bytes of `path` when it is a regular file of `size` bytes; a link, a file of another size or
// anything else is never opened (so never followed nor read whole) and counts as different.
Outcome<std::optional<std::string>> bytes_if_size(const fs::path& path, std::size_t size, const std::string& what) {
  struct stat hs{};
  if (::lstat(path.c_str(), &hs) != 0 || !S_ISREG(hs.st_mode) || static_cast<std::size_t>(hs.st_size) != size) {
    // An empty optional compares unequal to any string, so callers go on to write the file. A
    // missing path ends here too and is not an error.
    return std::optional<std::string>();
  }
  // O_NOFOLLOW covers the gap after lstat: if the path has become a link meanwhile, the open fails
  // instead of reading the link's target.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Failure{what + " " + path.string() + ": " + errno_text()};
  std::string bytes(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    const ssize_t r = ::read(fd, bytes.data() + done, size - done);
    if (r < 0 && errno == EINTR) continue;
    // A return of 0 before `size` bytes means end of file came early. It is reported as a failure
    // because errno says nothing in that case.
    if (r <= 0) {
      const std::string e = r < 0 ? errno_text() : std::string("file shrank while read");
      ::close(fd);
      return Failure{what + " " + path.string() + ": " + e};
    }
    done += static_cast<std::size_t>(r);
  }
  ::close(fd);
  return std::optional<std::string>(std::move(bytes));
}

// A link made beside the helper and renamed over it: the rename replaces whatever sits at the
// helper's path (an old copy, a link elsewhere) without following it.
Outcome<bool> replace_with_link(const fs::path& helper, const fs::path& target) {
  const fs::path tmp = fs::path(helper.string() + ".tmp");
  // symlink() refuses an existing name, so a leftover must go first; ENOENT just means there was
  // none.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return Failure{"write helper: " + errno_text()};
  if (::symlink(target.c_str(), tmp.c_str()) != 0) return Failure{"write helper: " + errno_text()};
  if (::rename(tmp.c_str(), helper.c_str()) != 0) {
    const std::string e = errno_text();
    ::unlink(tmp.c_str());
    return Failure{"activate helper: " + e};
  }
  return true;
}

}  // namespace

Outcome<bool> ensure_native_host_helper(const fs::path& exe, const fs::path& helper) {
  // An AppImage runs from a temporary mount that disappears on exit, so a link to the running
  // executable would dangle. The helper is then a script naming the AppImage file itself.
  const auto appimage = env("APPIMAGE");
  if (appimage && !appimage->empty()) {
    if ((*appimage)[0] != '/') return Failure{"APPIMAGE path must be absolute"};
    struct stat st{};
    if (::stat(appimage->c_str(), &st) != 0) return Failure{"inspect APPIMAGE " + *appimage + ": " + errno_text()};
    const std::string script = helper_script(*appimage);
    auto old = bytes_if_size(helper, script.size(), "read helper");
    if (!old.ok()) return Failure{old.error()};
    // The size check inside bytes_if_size already needs the expected length, so the script is
    // built before looking at the old helper.
    if (old.value() == script) return true;
    return replace_file(helper, script, 0755, "write helper: ");
  }
  // The helper is a link to the program, never a copy of it: the browser starts the program under
  // the helper's name, which switches it into proxy mode, and a rebuilt program needs no refresh.
  struct stat es{};
  // A relative path is rejected before stat, because a link's relative target is resolved from the
  // link's own directory. The stat result also supplies the device and inode compared below.
  if (exe.is_relative() || ::stat(exe.c_str(), &es) != 0) {
    return Failure{"source metadata: " + (exe.is_relative() ? std::string("not an absolute path") : errno_text())};
  }
  struct stat hs{};
  if (::lstat(helper.c_str(), &hs) == 0) {
    if (S_ISLNK(hs.st_mode)) {
      std::error_code ec;
      // Compares the link's text, not the file it leads to. A link reaching the same program by
      // another path is therefore replaced with one that names `exe` directly.
      if (fs::read_symlink(helper, ec) == exe && !ec) return true;
    } else if (hs.st_dev == es.st_dev && hs.st_ino == es.st_ino) {
      return true;  // the running program is the helper itself: a link to it would point at itself
    }
  }
  // Reached when the helper is missing, is a link elsewhere, or is some other file, such as a
  // script left from an AppImage run.
  return replace_with_link(helper, exe);
}

namespace {

// Both base directories are settled before any manifest is built, so an unavailable one fails
// before a manifest is written.
Outcome<std::vector<ManifestSpot>> manifests(const HostIds& ids, const std::string& helper) {
  auto config = xdg_dir("XDG_CONFIG_HOME", ".config");
  if (!config) return Failure{"config directory unavailable"};
  auto home = home_dir();
  if (!home) return Failure{"home directory unavailable"};
  nlohmann::ordered_json firefox;
  // The braces produce a one-element JSON array rather than a plain string.
  firefox["allowed_extensions"] = {ids.firefox_extension};
  firefox["description"] = kDescription;
  firefox["name"] = ids.app_id;
  firefox["path"] = helper;
  firefox["type"] = "stdio";
  return std::vector<ManifestSpot>{
      {*config / "google-chrome/NativeMessagingHosts", chromium_manifest(helper, ids.extension_b, ids.extension_a, ids.app_id)},
      {*config / "chromium/NativeMessagingHosts", chromium_manifest(helper, ids.extension_a, ids.extension_b, ids.app_id)},
      {*config / "microsoft-edge/NativeMessagingHosts", chromium_manifest(helper, ids.extension_c, ids.extension_a, ids.app_id)},
      {*home / ".mozilla/native-messaging-hosts", std::move(firefox)},
  };
}

}  // namespace

Outcome<bool> ensure_native_host_registration(const HostIds& ids) {
  if (native_host_install_disabled()) return true;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Failure{"current exe: " + err_text(ec)};
  auto helper = native_host_helper_path();
  if (!helper.ok()) return Failure{helper.error()};
  fs::create_directories(helper.value().parent_path(), ec);
  if (ec) return Failure{"create helper dir: " + err_text(ec)};
  // The helper comes before the manifests, so that no manifest written here names a path that has
  // yet to be created.
  if (auto h = ensure_native_host_helper(exe, helper.value()); !h.ok()) return h;
  auto spots = manifests(ids, helper.value().string());
  if (!spots.ok()) return Failure{spots.error()};
  for (const ManifestSpot& spot : spots.value()) {
    const std::string text = manifest_text(spot.manifest);
    const fs::path path = spot.dir / (ids.app_id + ".json");
    auto old = bytes_if_size(path, text.size(), "read manifest");
    if (!old.ok()) return Failure{old.error()};
    // A matching manifest is skipped before its directory is touched. This makes repeated runs
    // cheap, and a run after a failure picks up at the first file that still differs.
    if (old.value() == text) continue;
    fs::create_directories(spot.dir, ec);
    if (ec) return Failure{"create manifest dir " + spot.dir.string() + ": " + err_text(ec)};
    if (auto w = replace_file(path, text, 0, "write manifest " + path.string() + ": "); !w.ok()) return w;
  }
  return true;
}

Outcome<bool> uninstall_native_host_registration(const HostIds& ids) {
  if (native_host_install_disabled()) return true;
  const fs::path config = xdg_dir("XDG_CONFIG_HOME", ".config").value_or(".");
  const fs::path home = home_dir().value_or(".");
  // These directories must stay in step with the list in manifests(); one added only there would
  // be left behind on removal.
  for (const fs::path& dir : {config / "google-chrome/NativeMessagingHosts", config / "chromium/NativeMessagingHosts",
                              config / "microsoft-edge/NativeMessagingHosts", home / ".mozilla/native-messaging-hosts"}) {
    const fs::path p = dir / (ids.app_id + ".json");
    // A manifest that is already gone counts as removed, so the whole operation can be repeated.
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return Failure{"remove manifest " + p.string() + ": " + errno_text()};
  }
  auto helper = native_host_helper_path();
  if (!helper.ok()) return Failure{helper.error()};
  if (::unlink(helper.value().c_str()) != 0 && errno != ENOENT) {
    return Failure{"remove helper " + helper.value().string() + ": " + errno_text()};
  }
  fs::path dir = helper.value().parent_path();
  // Climbs from bin to native-host to Quillborn, removing each while it is empty, and stops when
  // the next parent has neither of the latter names. A directory that still holds something ends
  // the climb without an error, and so does one that is already missing.
  for (;;) {
    if (::rmdir(dir.c_str()) != 0) {
      if (errno == ENOENT || errno == ENOTEMPTY || errno == EEXIST) break;
      return Failure{"remove dir " + dir.string() + ": " + errno_text()};
    }
    const fs::path parent = dir.parent_path();
    if (parent.filename() != "native-host" && parent.filename() != "Quillborn") break;
    dir = parent;
  }
  return true;
}

bool should_run_native_host_proxy(int argc, const char* const* argv) {
  for (int i = 0; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--native-messaging") return true;
  }
  // The path the process was started by: a helper installed as a link keeps its own name there,
  // while /proc/self/exe names the target.
  fs::path exe;
  if (argc > 0 && argv[0][0] != '\0') {
    exe = argv[0];
  } else {
    std::error_code ec;
    exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return false;
  }
  // Only the last path component counts, without its extension. A program inside a directory
  // called native-host does not match by that alone, while Quillborn-Native-Host.bin does.
  const std::string stem = exe.stem().string();
  if (stem.empty()) return false;
  return lower(stem).find("native-host") != std::string::npos;
}

}  // namespace vault_desktop::native_host_install
