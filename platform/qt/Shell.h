#pragma once

// Opening a web page in the desktop's browser.

#include <string>

// True when a browser was started for the address.
bool ShellOpenUrl(const std::string& url);
