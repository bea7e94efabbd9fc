#pragma once

// The whole of dotveil-cli but main(): parsing with CLI11, help and version,
// and the subcommands of cli/Commands.h.

#include <cstdio>
#include <string>
#include <vector>

// args excludes the program name. Returns the exit status.
int RunCli(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);
