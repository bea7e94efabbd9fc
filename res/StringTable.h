#pragma once

// The string table.

#include <string>

#include "image/BitmapRecords.h"

// The string with this id (UTF-8), empty for an id the table does not hold.
std::string LoadResourceString(UINT id);
