#pragma once

// The command line's English words for the core's results: the one place
// where a LoadError or a SaveError becomes a line. The window has its own
// place for its Japanese messages (app/WatermarkDlg.cpp).

#include <string>

#include "image/LoadError.h"
#include "image/SaveError.h"

// What is wrong with an input that did not load, without its name: the line
// is "dotveil-cli: <file>: <this>". Empty for DibLoaded.
std::string LoadErrorText(const LoadError& load);

// The whole of a failed save, its path first: "<path>: <what>[: <reason>]",
// then "; <what could not be removed>: <reason>" for every leftover. Empty
// for a save that succeeded. Paths are shown as `ls` shows them (cli/Quote.h).
std::string SaveErrorText(const SaveError& save);
// The same without the path and its ": ", for a line that names the file
// itself (CliContext::Fail).
std::string SaveErrorWhat(const SaveError& save);
