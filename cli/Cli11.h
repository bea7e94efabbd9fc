#pragma once

// CLI11, header only. GCC 12 warns of a null dereference deep inside its
// string splitting (a false positive of inlining into std::vector); the
// warning is silenced for CLI11's own code only.

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <CLI/CLI.hpp>
#pragma GCC diagnostic pop
