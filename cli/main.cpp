/*
 * Passes the arguments, without the program name, to RunCli and exits with its result.
 */
#include <string>
#include <vector>

#include "cli/Cli.h"
#include "image/FileReplace.h"

int main(int argc, char** argv) {
    RemovePendingSavesOnSignals();
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return RunCli(args, stdout, stderr);
}
