#pragma once

// The command line of dotveil-cli: argument parsing and the embed command,
// kept apart from main() so each piece stays small.

#include <cstdio>
#include <string>
#include <vector>

// Exit statuses, following the usual Unix meaning.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

struct CliRequest {
    enum Kind { Help, Version, Embed, UsageError };
    Kind kind = UsageError;
    std::string problem;  // for UsageError: what is wrong with the arguments
    std::string cover;
    std::string watermark;
    std::string output;
};

// args excludes the program name. Options may appear anywhere before "--";
// --help wins over everything else, then --version.
CliRequest ParseCliArguments(const std::vector<std::string>& args);

// Loads both images, embeds and saves. Prints nothing on success and one
// line on err on failure. Returns the exit status.
int RunEmbed(const std::string& cover, const std::string& watermark, const std::string& output, std::FILE* err);

// The whole program: parse, then help, version, usage hint or embed.
int RunCli(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);
