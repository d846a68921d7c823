// The deployment's native-host name and extension ids, from the build's options. Alone in its file
// so that a program can link its own copy, compiled with other values, ahead of the library's.
#include "desktop/bridge/native_host.hpp"

#ifndef QB_NATIVE_HOST_APP_ID
#define QB_NATIVE_HOST_APP_ID "org.quillborn.desktop"
#endif
#ifndef QB_EXTENSION_ID_A
#define QB_EXTENSION_ID_A "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
#endif
#ifndef QB_EXTENSION_ID_B
#define QB_EXTENSION_ID_B "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"
#endif
#ifndef QB_EXTENSION_ID_C
#define QB_EXTENSION_ID_C "cccccccccccccccccccccccccccccccc"
#endif
#ifndef QB_FIREFOX_EXTENSION_ID
#define QB_FIREFOX_EXTENSION_ID "browser@quillborn.org"
#endif

namespace vault_desktop::native_host_install {

const HostIds& build_host_ids() {
  static const HostIds ids{QB_NATIVE_HOST_APP_ID, QB_EXTENSION_ID_A, QB_EXTENSION_ID_B, QB_EXTENSION_ID_C,
                           QB_FIREFOX_EXTENSION_ID};
  return ids;
}

}  // namespace vault_desktop::native_host_install
