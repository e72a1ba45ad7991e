#include "cli/run.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "cli/files.hpp"
#include "cli/forecast_record.hpp"
#include "cli/options.hpp"
#include "cli/perf_control.hpp"
#include "cli/process.hpp"
#include "cli/report.hpp"
#include "support/check.hpp"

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

FileNetwork file_network_or_fail(const NetworkSource& source, std::string_view path) {
    auto read = source.read_file(path);
    if (const auto* fault = std::get_if<FileFault>(&read)) {
        fail_on(path, fault->text);
    }
    return std::get<FileNetwork>(std::move(read));
}

// A value as its shortest text that reads back the same ("0", "-2.5", "nan").
std::string float_text(float value) {
    std::array<char, 32> text{};
    const auto written = std::to_chars(text.data(), text.data() + text.size(), value);
    return {text.data(), written.ptr};
}

// A window value the network cannot read fails the run before any work, named by
// window, series and step from 0.
void refuse_unreadable(std::string_view windows_path, std::span<const float> values, std::uint64_t steps,
                       std::uint64_t series, const FileNetwork& network) {
    const std::optional<Unreadable> found = network.unreadable(values);
    if (found) {
        const std::uint64_t at = found->index, per_window = steps * series;
        fail_on(windows_path, "window " + std::to_string(at / per_window) + ", series " + std::to_string(at % series) +
                                  ", step " + std::to_string(at % per_window / series) + " holds " +
                                  float_text(values[at]) + ": " + found->why);
    }
}

}  // namespace

void run(std::string_view program, std::optional<SeriesShape> shape, const NetworkSource& source, int argc,
         char** argv) {
    prepare_process();
    apply_allocator_settings();  // before any allocation

    const std::span<const char* const> args(argv, static_cast<std::size_t>(argc));
    const std::optional<Options> parsed = parse_options(args.empty() ? args : args.subspan(1), shape, source);
    if (!parsed) {
        print_to_stderr(usage_text(program, shape, source));
        std::exit(2);
    }
    const Options& options = *parsed;
    // A shape chosen on the command line is not told by the forecast file alone:
    // the run must write it (--out is required) with its record beside it.
    const bool chosen = !shape;
    MORV_CHECK(!chosen || (source.for_series != nullptr && source.read_file != nullptr));

    // A forecast is not worth making that would replace its own inputs, nor, where
    // it must be written, one that would fail to land at the end: nothing is read
    // before that is known.
    std::vector<std::string_view> inputs{options.windows};
    if (options.params) {
        inputs.push_back(*options.params);
    }
    const std::string record_path = options.out ? std::string(*options.out) + std::string(RECORD_SUFFIX) : "";
    if (options.out) {
        refuse_output_onto_input(*options.out, inputs);
    }
    if (chosen) {
        refuse_output_onto_input(record_path, inputs);
        check_output_can_be_made(*options.out);
    }

    // The network file before the windows: a horizon past the one its network was
    // trained for is refused before any work.
    std::optional<FileNetwork> network;
    std::uint64_t horizon = options.horizon.value_or(source.horizon);
    if (options.params) {
        network = file_network_or_fail(source, *options.params);
        horizon = options.horizon.value_or(network->horizon);
        if (horizon > network->horizon) {
            fail(std::string(*options.params) + ": --horizon " + std::to_string(horizon) + " is beyond the " +
                 std::to_string(network->horizon) + " steps this network was trained for");
        }
    }
    const SeriesShape run_shape{.series = options.series, .horizon = horizon};

    // Held through a static pointer, so it is still reachable when the process ends.
    static RunState* state = new RunState;
    // A window of K series is read as a window of 336 * K values: the wording of a
    // file that is not whole windows names K's byte count. A stream is read to its
    // end where the shape is chosen, and taken at the size it reports otherwise.
    const std::uint64_t window_len = source.window_steps * run_shape.series;
    state->windows = chosen ? read_windows_to_end(options.windows, window_len)
                            : read_windows(options.windows, window_len);
    if (network && network->unreadable) {
        refuse_unreadable(options.windows, state->windows.values.span(), source.window_steps, run_shape.series,
                          *network);
    }
    state->forecasts = FloatVector::uninitialized(state->windows.n * run_shape.series * run_shape.horizon);
    std::fill(state->forecasts.begin(), state->forecasts.end(), FORECAST_FILL);
    const std::uint64_t members = network ? network->members : 1;
    state->predictor =
        network ? predictor_or_fail(network->load(options.threads), *options.params, {})
                : predictor_or_fail(source.load(*options.data, options.threads), *options.data, source.datasets);
    network.reset();  // the file's blocks: the pass keeps what it derived from them
    if (run_shape != source.pass_shape()) {
        // Packing the series into passes and unpacking their forecasts is part of the timed phase.
        state->predictor = source.for_series(std::move(state->predictor), run_shape);
    }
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

    const std::string_view network_name = options.data ? *options.data : *options.params;
    print_to_stderr(summary_line(Summary{
        .program = program,
        .data = network_name,
        .windows = state->windows.n,
        .threads = options.threads,
        .repeats = options.repeats,
        .predict_ms = elapsed_ms(start, end),
    }));
    if (options.out) {
        write_forecasts(*options.out, y);
    }
    if (chosen && is_regular_file(*options.out) && !names_a_descriptor(*options.out)) {
        // Beside a file of its own name only: a pipe's reader, or one of a standard
        // output sent to a file, has no place to look for it (nor is /dev one).
        write_output(record_path, forecast_record_json(ForecastRecord{.program = program,
                                                                      .network = network_name,
                                                                      .members = members,
                                                                      .windows_file = options.windows,
                                                                      .windows = state->windows.n,
                                                                      .vars = run_shape.series,
                                                                      .horizon = run_shape.horizon},
                                                       y));
    }
    std::exit(0);
}

}  // namespace morv
