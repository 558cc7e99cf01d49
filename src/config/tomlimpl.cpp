// The TOML parser, compiled once for the whole program with the switches
// every user of the headers shares (see CMakeLists.txt): TOML 1.1's forms on.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
