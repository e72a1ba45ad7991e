#include "cli/run.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <string>

#include "cli/allocator_settings.hpp"
#include "cli/fail.hpp"
#include "cli/monotonic_clock.hpp"
#include "cli/options.hpp"
#include "cli/output_file.hpp"
#include "cli/perf_control.hpp"
#include "cli/predictor_or_fail.hpp"
#include "cli/process_start.hpp"
#include "cli/summary.hpp"
#include "cli/windows_file.hpp"

namespace morv {
namespace {

// Slots that predict() leaves unwritten show up as this quiet NaN.
constexpr float FORECAST_FILL = std::bit_cast<float>(0x7FC00000u);

// What the run owns until the process ends. exit() runs no destructor of it, so neither are
// the buffers freed nor the model's workers stopped on the way out.
struct RunState {
    WindowBatch windows;
    FloatVector forecasts;
    std::unique_ptr<Predictor> predictor;
};

}  // namespace

void run(const ModelDescriptor& model, int argc, char** argv) {
    prepare_process();
    apply_allocator_settings();  // before any allocation

    const std::span<const char* const> args(argv, static_cast<std::size_t>(argc));
    const std::optional<Options> parsed = parse_options(args.empty() ? args : args.subspan(1));
    if (!parsed) {
        exit_with_usage(model);
    }
    const Options& options = *parsed;

    if (options.out) {
        refuse_output_onto_input(*options.out, std::array{*options.windows});
    }

    // Held through a static pointer, so it is still reachable when the process ends.
    static RunState* state = new RunState;
    state->windows = read_windows(*options.windows, model.input_len);
    state->forecasts = FloatVector::uninitialized(state->windows.n * model.output_len);
    std::fill(state->forecasts.begin(), state->forecasts.end(), FORECAST_FILL);
    state->predictor = predictor_or_fail(model.load(*options.data, options.threads), *options.data, model.datasets);
    state->predictor->prepare(state->windows.n);  // outside the timed phase

    const std::span<const float> x = state->windows.values.span();
    const std::span<float> y = state->forecasts.span();
    const Predictor& predictor = *state->predictor;

    perf_control(PERF_ENABLE);
    const timespec start = monotonic_now();
    for (std::uint64_t i = 0; i < options.repeats; ++i) {
        predictor.predict(x, y);
    }
    const timespec end = monotonic_now();
    perf_control(PERF_DISABLE);

    print_to_stderr(summary_line(Summary{
        .program = model.name,
        .data = *options.data,
        .windows = state->windows.n,
        .threads = options.threads,
        .repeats = options.repeats,
        .predict_ms = elapsed_ms(start, end),
    }));
    if (options.out) {
        write_forecasts(*options.out, state->forecasts.span());
    }
    std::exit(0);
}

}  // namespace morv
