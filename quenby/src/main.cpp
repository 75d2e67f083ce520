#include "quenby/src/cli.hpp"

// Runs before the constructors of the libraries (the pool, the allocator), so
// that an interrupt in the first milliseconds is a cancel, not a kill.
__attribute__((constructor(101))) static void install_early_signal_handlers() { quenby::install_signal_handlers(); }

int main(int argc, char** argv) { return quenby::run(argc, argv); }
