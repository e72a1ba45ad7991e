// morv-forecast: any number of series a window, packed seven to a forward pass of
// a built-in network or of a network file read at run time.
#include "forecast/forecast_run.hpp"

int main(int argc, char** argv) { morv::forecast::run_forecast(argc, argv); }
