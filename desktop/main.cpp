// The quillborn executable.
#include "desktop/startup.hpp"

const vault_desktop::shell::Bundle& quillborn_bundle();

// The bundle is handed to run_main, whose result becomes the exit status.
int main(int argc, char** argv) { return vault_desktop::run_main(argc, argv, quillborn_bundle()); }
