// Compiled against one layer only, with DOTVEIL_PROBE_HEADER naming a header
// of a layer above it (or of Qt): the include must not be found.
#include DOTVEIL_PROBE_HEADER

int DotveilLayerProbe() { return 0; }
