// morv-forecast's driver: parse, read, load, timed phase, summary, write, exit.
#pragma once

namespace morv::forecast {

// Never returns: ends the process with status 0, 1 (runtime failure) or 2 (usage).
[[noreturn]] void run_forecast(int argc, char** argv);

}  // namespace morv::forecast
