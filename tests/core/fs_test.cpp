/*
 * Checks atomic file writing and capped reading against a real temporary directory. The writer is
 * expected to put a finished temporary in place by rename, so the tests look at what that implies:
 * whole contents, an exact mode, links replaced and no leftover names. The reader must accept
 * regular files up to a size cap and refuse anything else with an I/O error.
 */
#include "core/fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace vault_core::fs {
namespace {

using vault_core::testing::TempDir;

// Far above every file these tests write.
constexpr std::uint64_t kCap = 1u << 20;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Directory order is unspecified, so the names are sorted before comparing. Listing the whole
// directory is how a forgotten temporary file is noticed.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Uses lstat so that a link would be judged itself and not its target; the mask keeps the
// permission, setuid, setgid and sticky bits and drops the file type.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Sets the process umask for one scope.
class UmaskScope {
 public:
  // umask returns the mask it replaces, which the destructor puts back. The mask belongs to the
  // whole process, so other threads creating files in this scope are affected too.
  explicit UmaskScope(mode_t m) : old_(::umask(m)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(Fs, WritesReplacesAndReadsBackWholeFiles) {
  TempDir dir;
  const auto path = dir / "vault.header";
  ASSERT_TRUE(write_file_atomic(path, bytes_of("first version, longer")).ok());
  // The second content is shorter, so overwriting in place without truncating would leave a tail
  // of the first.
  ASSERT_TRUE(write_file_atomic(path, bytes_of("second")).ok());
  auto back = read_file(path, kCap);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, bytes_of("second"));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"vault.header"});

  ASSERT_TRUE(write_file_atomic(path, {}).ok());
  back = read_file(path, kCap);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->empty());

  // Bigger than one read chunk.
  std::vector<std::uint8_t> big(100'000);
  // The values repeat after 256 bytes because 7 is odd, so a shift by fewer bytes changes the
  // content.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(write_file_atomic(path, big).ok());
  back = read_file(path, kCap);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, big);
}

TEST(Fs, ModeIsExactRegardlessOfUmaskAndOfTheOldFile) {
  TempDir dir;
  const auto path = dir / "device.key";
  {
    // With no mask at all, 0600 has to come from the writer itself.
    UmaskScope open_umask(0);
    ASSERT_TRUE(write_file_atomic(path, bytes_of("a")).ok());
    EXPECT_EQ(mode_of(path), 0600u);
    // Loosens the existing file, to show that the replacement does not inherit its mode.
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    ASSERT_TRUE(write_file_atomic(path, bytes_of("b")).ok());
    EXPECT_EQ(mode_of(path), 0600u);
  }
  {
    // This mask strips all permissions from a newly created file, so a mode passed only at
    // creation would end as 0.
    UmaskScope strict_umask(0777);
    ASSERT_TRUE(write_file_atomic(path, bytes_of("c")).ok());
    EXPECT_EQ(mode_of(path), 0600u);
    ASSERT_TRUE(write_file_atomic(dir / "other", bytes_of("d"), 0640).ok());
    EXPECT_EQ(mode_of(dir / "other"), 0640u);
  }
}

TEST(Fs, ASymlinkAtTheTargetIsReplacedNotFollowed) {
  TempDir dir;
  const auto victim = dir / "victim";
  ASSERT_TRUE(write_file_atomic(victim, bytes_of("untouched")).ok());
  const auto path = dir / "vault.header";
  std::filesystem::create_symlink(victim, path);

  ASSERT_TRUE(write_file_atomic(path, bytes_of("header")).ok());
  // The rename takes the place of the link itself, so the file it pointed to keeps its content.
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(*read_file(path, kCap), bytes_of("header"));
  EXPECT_EQ(*read_file(victim, kCap), bytes_of("untouched"));
}

TEST(Fs, FailuresAreIoAndLeaveNoTemporary) {
  TempDir dir;
  // The target is a directory: the rename fails after the temporary was written.
  std::filesystem::create_directory(dir / "vault.header");
  std::filesystem::create_directory(dir / "vault.header" / "inside");
  auto s = write_file_atomic(dir / "vault.header", bytes_of("x"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), ErrorKind::Io);
  // The listing shows just the directory, so the temporary was removed after the rename failed.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"vault.header"});

  s = write_file_atomic(dir / "missing" / "vault.header", bytes_of("x"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), ErrorKind::Io);
  // The parent directory does not exist, so no temporary can be created beside the target, and the
  // errno survives in the error.
  EXPECT_EQ(s.error().os_error(), ENOENT);

  auto r = read_file(dir / "absent", kCap);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_EQ(r.error().message(), "io error: No such file or directory (os error 2)");

  r = read_file(dir / "vault.header", kCap);  // a directory
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_EQ(r.error().message(), "io error: not a regular file");
}

TEST(Fs, OnlyRegularFilesWithinTheCapAreRead) {
  // Each is answered at once: nothing here blocks (a FIFO nobody writes) or reads without end.
  TempDir dir;
  constexpr std::uint64_t kSmallCap = 4096;
  // Opening a FIFO for reading normally waits for a writer, and this one has none.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "folder");
  ASSERT_TRUE(write_file_atomic(dir / "full", std::vector<std::uint8_t>(kSmallCap, 'a')).ok());
  ASSERT_TRUE(write_file_atomic(dir / "sparse", {}).ok());
  // Sets the length to 1,073,741,824 bytes without writing data, so the size check can be tested
  // without filling the disk.
  ASSERT_EQ(::truncate((dir / "sparse").c_str(), 1 << 30), 0);
  std::filesystem::create_symlink(dir / "full", dir / "link-to-file");
  std::filesystem::create_symlink(dir / "fifo", dir / "link-to-fifo");
  struct Case {
    std::filesystem::path path;
    const char* error;  // nullptr: read whole
  };
  // Unlike the writer, the reader follows links and judges the target: a link to a file is read,
  // one to a FIFO is refused. "full" holds exactly 4096 bytes, so the cap is inclusive.
  const Case cases[] = {
      {"/dev/zero", "io error: not a regular file"},
      {dir / "fifo", "io error: not a regular file"},
      {dir / "link-to-fifo", "io error: not a regular file"},
      {dir / "folder", "io error: not a regular file"},
      {dir / "sparse", "io error: file too large: 1073741824 > 4096 bytes"},
      {dir / "full", nullptr},
      {dir / "link-to-file", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto r = read_file(c.path, kSmallCap);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->size(), kSmallCap);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), ErrorKind::Io);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  auto one_over = read_file(dir / "full", kSmallCap - 1);
  ASSERT_FALSE(one_over.ok());
  EXPECT_EQ(one_over.error().message(), "io error: file too large: 4096 > 4095 bytes");
}

TEST(Fs, ARelativePathWritesIntoTheWorkingDirectory) {
  TempDir dir;
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // The path has no directory part, so the writer has to fall back to the current directory.
  const auto s = write_file_atomic("plain.name", bytes_of("here"));
  // Restored before the assertion, because a failing ASSERT returns at once and would leave later
  // tests in this directory.
  std::filesystem::current_path(old);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(*read_file(dir / "plain.name", kCap), bytes_of("here"));
}

}  // namespace
}  // namespace vault_core::fs
