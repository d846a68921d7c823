#pragma once
// Dropping capabilities in a forked test child (raw syscalls: no libcap needed). Tests run as
// root, so a refused chmod or mlock has to be made this way.
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <initializer_list>

namespace vault_core::test {

// Removes capabilities from the effective and permitted sets of the calling thread.
inline bool drop_capabilities(std::initializer_list<int> caps) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  for (int c : caps) {
    data[CAP_TO_INDEX(c)].effective &= ~CAP_TO_MASK(c);
    data[CAP_TO_INDEX(c)].permitted &= ~CAP_TO_MASK(c);
  }
  return syscall(SYS_capset, &header, data) == 0;
}

}  // namespace vault_core::test
