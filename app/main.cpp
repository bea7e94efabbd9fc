#include "app/WatermarkApp.h"

// The one application object, constructed before the entry runs.
CWatermarkApp theApp;

int main(int argc, char** argv) { return AfxWinMain(argc, argv); }
