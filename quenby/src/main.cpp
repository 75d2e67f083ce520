#include "quenby/src/cli.hpp"

int main(int argc, char** argv) { return quenby::run(argc, argv); }
