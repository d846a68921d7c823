#include "core/platform.hpp"

#include <sodium.h>

namespace vault_core::platform {

void secure_wipe(void* p, std::size_t n) {
  if (p && n) sodium_memzero(p, n);
}

}  // namespace vault_core::platform
