// The permission self-check when a mode change fails, in a real child process without the
// capability that lets root change the mode of another user's file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <initializer_list>
#include <string>

#include "core/vault/vault.hpp"
#include "support/capabilities.hpp"
#include "support/temp_dir.hpp"

namespace vault_core {
namespace {

using test::drop_capabilities;

void make_file(const std::filesystem::path& p, mode_t mode) {
  const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(::fchmod(fd, mode), 0);
  ::close(fd);
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(PermissionSelfCheck, AFailedModeChangeWarnsAndTheOtherFilesAreStillRepaired) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  testing::TempDir tmp("qb-perm");
  const auto dir = tmp / "v";
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  make_file(dir / "vault.header", 0644);
  make_file(dir / "vault.db", 0644);
  constexpr uid_t kOtherUser = 65534;
  ASSERT_EQ(::chown((dir / "vault.header").c_str(), kOtherUser, kOtherUser), 0);

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(out[0]);
    if (::dup2(out[1], STDERR_FILENO) < 0) _exit(10);
    // Root keeps its uid; without CAP_FOWNER it may only change the modes of files it owns.
    if (!drop_capabilities({CAP_FOWNER})) _exit(11);
    Vault::permission_self_check(dir);
    _exit(0);
  }
  ::close(out[1]);
  std::string err;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    err.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 0);

  EXPECT_EQ(err, "vault permission self-check warning (vault.header): io error: Operation not permitted (os error 1)\n");
  EXPECT_EQ(mode_of(dir / "vault.header"), 0644u);
  EXPECT_EQ(mode_of(dir / "vault.db"), 0600u);
  EXPECT_EQ(mode_of(dir), 0700u);
}

}  // namespace
}  // namespace vault_core
