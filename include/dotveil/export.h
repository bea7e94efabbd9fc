#pragma once

// What the shared library shows: only what is marked DOTVEIL_API; the core
// under it is built with hidden symbols.
#if defined(DOTVEIL_BUILDING_LIBRARY)
#define DOTVEIL_API __attribute__((visibility("default")))
#else
#define DOTVEIL_API
#endif
