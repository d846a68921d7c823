#pragma once
// Process start-up: hardening, the registration switches, the proxy decision, then the GUI
// (namespace vault_desktop). Exit statuses: 0 normal end (a switch succeeded, the proxy or the
// window closed), 1 a switch failed, 101 the application could
// not be built (no display among them).
#include "desktop/shell/bundle.hpp"

namespace vault_desktop {

int run_main(int argc, char** argv, const shell::Bundle& bundle);

}  // namespace vault_desktop
