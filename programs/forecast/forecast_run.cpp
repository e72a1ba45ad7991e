#include "forecast_run.hpp"

#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/allocator_settings.hpp"
#include "cli/fail.hpp"
#include "cli/monotonic_clock.hpp"
#include "cli/output_file.hpp"
#include "cli/perf_control.hpp"
#include "cli/process_start.hpp"
#include "cli/summary.hpp"
#include "cli/windows_file.hpp"
#include "contract/predictor.hpp"
#include "forecast_options.hpp"
#include "forecast_record.hpp"
#include "network_source.hpp"
#include "patchtst/src/lib/network_file.hpp"
#include "patchtst/src/lib/series_packing.hpp"
#include "patchtst/src/network/dims.hpp"
#include "support/float_vector.hpp"

namespace morv::forecast {
namespace {

constexpr std::string_view PROGRAM = "morv-forecast";

// What the run owns until the process ends. exit() runs no destructor of it, so
// neither are the buffers freed nor the model's workers stopped on the way out.
struct RunState {
    WindowBatch windows;
    FloatVector forecasts;
    std::unique_ptr<Predictor> predictor;
};

}  // namespace

void run_forecast(int argc, char** argv) {
    prepare_process();
    apply_allocator_settings();  // before any allocation

    const std::span<const char* const> args(argv, static_cast<std::size_t>(argc));
    const std::optional<ForecastOptions> parsed = parse_forecast_options(args.empty() ? args : args.subspan(1));
    if (!parsed) {
        print_to_stderr(forecast_usage_text());
        std::exit(2);
    }
    const ForecastOptions& options = *parsed;

    // Nothing is read before the output is known to be safe and possible to write:
    // a forecast is not worth making that would replace its own inputs or fail to
    // land at the end.
    const std::string record_path = std::string(options.out) + std::string(RECORD_SUFFIX);
    std::vector<std::string_view> inputs{options.windows};
    if (options.params) {
        inputs.push_back(*options.params);
    }
    for (const std::string_view written : {options.out, std::string_view(record_path)}) {
        refuse_output_onto_input(written, inputs);
    }
    check_output_can_be_made(options.out);

    // The network file before the windows: a horizon past the one its network was
    // trained for is refused before any work.
    std::optional<patchtst::NetworkFile> network;
    std::uint64_t horizon = options.horizon.value_or(patchtst::PRED_LEN);
    if (options.params) {
        network = network_file_or_fail(*options.params);
        horizon = options.horizon.value_or(network->horizon);
        if (horizon > network->horizon) {
            fail(std::string(*options.params) + ": --horizon " + std::to_string(horizon) + " is beyond the " +
                 std::to_string(network->horizon) + " steps this network was trained for");
        }
    }

    // Held through a static pointer, so it is still reachable when the process ends.
    static RunState* state = new RunState;
    // A window of K series is read as a window of 336 * K values: the wording of a
    // file that is not whole windows is the programs', with K's byte count.
    state->windows = read_windows_to_end(options.windows, patchtst::SEQ_LEN * options.vars);
    const patchtst::SeriesLayout layout{.windows = state->windows.n, .series = options.vars};
    state->forecasts = FloatVector::uninitialized(layout.total() * horizon);
    const std::uint64_t members = network ? network->members() : 1;
    state->predictor = network ? from_network_or_fail(*options.params, *network, options.threads)
                               : built_in_or_fail(*options.data, options.threads);
    network.reset();  // its blocks live on in the members' derived tables
    state->predictor->prepare(layout.passes());  // outside the timed phase

    const std::span<const float> x = state->windows.values.span();
    const std::span<float> y = state->forecasts.span();
    const Predictor& predictor = *state->predictor;

    // The timed phase is the whole forecast of the series: packing them seven to a
    // pass and unpacking their forecasts are inside it, as they are inside the
    // Python module's predict (for K = 7 and the full horizon there is neither).
    perf_control(PERF_ENABLE);
    const timespec start = monotonic_now();
    patchtst::forecast_series(x, layout, horizon, y,
                              [&predictor](std::span<const float> passes, std::span<float> forecasts) {
                                  predictor.predict(passes, forecasts);
                              });
    const timespec end = monotonic_now();
    perf_control(PERF_DISABLE);

    const std::string_view summary_data = options.data ? *options.data : *options.params;
    print_to_stderr(summary_line(Summary{
        .program = PROGRAM,
        .data = summary_data,
        .windows = layout.windows,
        .threads = options.threads,
        .repeats = 1,
        .predict_ms = elapsed_ms(start, end),
    }));
    write_forecasts(options.out, y);
    if (is_regular_file(options.out)) {
        // Beside a file only: a pipe's reader has no place to look for it.
        write_output(record_path, forecast_record_json(ForecastRecord{.network = summary_data,
                                                                      .members = members,
                                                                      .windows_file = options.windows,
                                                                      .windows = layout.windows,
                                                                      .vars = options.vars,
                                                                      .horizon = horizon},
                                                       y));
    }
    std::exit(0);
}

}  // namespace morv::forecast
