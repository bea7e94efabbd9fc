/*
 * Keeps the string table as a switch over the ids.
 */
#include "res/StringTable.h"

#include "res/resource.h"

std::string LoadResourceString(UINT id) {
    switch (id) {
    case IDS_ABOUTBOX: return "Dotveil の ば～じょん情報(&A)...";
    default: return {};
    }
}
