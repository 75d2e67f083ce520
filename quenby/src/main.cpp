#include "quenby/src/cli.hpp"

// Runs before the shared libraries' constructors, right after they are
// mapped, so that an interrupt in the first milliseconds is a cancel, not a
// kill. (A parent that blocks the signals across the exec closes the rest of
// the window: the handler unblocks them once it is in place.)
static void install_early_signal_handlers(int, char**, char**) { quenby::install_signal_handlers(); }
[[gnu::section(".preinit_array"),
  gnu::used]] static void (*const early_signal_handlers)(int, char**, char**) = install_early_signal_handlers;

int main(int argc, char** argv) { return quenby::run(argc, argv); }
