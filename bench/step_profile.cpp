// Where a window's time goes: runs one form's forward pass over windows with a
// probe that timestamps every step's buffer as it is kept, and prints each step's
// time per window and its share, the three encoder layers' steps added together.
// Then it replays the pass's expf and erff calls on the same arguments in a tight
// loop: the share of a window that is the maths library's alone.
//
//   step_profile [--form unrolled|looped] [--data ETTh1|ETTh2] [--windows FILE] [--count N] [--rounds R]
//
// FILE holds raw float32 windows (morv_patchtst.make_windows); without it, the fixture
// windows, round and round. Each round runs every window once; the best round counts.
#include <math.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/process.hpp"
#include "dims.hpp"
#include "etth1.hpp"
#include "etth2.hpp"
#include "forward_pass.hpp"
#include "inputs.hpp"
#include "kernel_set_looped.hpp"
#include "kernel_set_unrolled.hpp"
#include "step_names.hpp"

namespace {

using namespace morv::patchtst;
using morv::bench::synthetic_windows;
using Clock = std::chrono::steady_clock;
using morv::FloatVector;
using morv::WindowBatch;
using morv::read_windows;

// Time since the previous kept buffer goes to the step that made this one.
// Optionally keeps the arguments of the pass's libm calls.
struct TimingProbe {
    std::vector<std::string> order;                 // steps in first-seen order
    std::map<std::string, double, std::less<>> ns;  // per step, all windows
    Clock::time_point last;
    bool record_args = false;
    std::vector<float> expf_args, erff_args;
    std::span<const float> softmax_input;

    void start() { last = Clock::now(); }

    void kept(std::string_view step, std::span<const float> values) {
        const Clock::time_point now = Clock::now();
        add(step, now - last);
        if (record_args) {
            record(step, values);
        }
        last = Clock::now();  // recording is not the next step's time
    }

    void add(std::string_view step, Clock::duration d) {
        auto it = ns.find(step);
        if (it == ns.end()) {
            order.emplace_back(step);
            it = ns.emplace(std::string(step), 0.0).first;
        }
        it->second += static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
    }

    // The softmax reads the last scores kept before it: x_j - max per row of 42.
    // GELU calls erff(h * 0.70710677) on the first feed-forward layer's output.
    void record(std::string_view step, std::span<const float> values) {
        if (step == step_name::SCALED_SCORES || step == step_name::SUMMED_SCORES) {
            softmax_input = values;
        } else if (step == step_name::ATTENTION_WEIGHTS) {
            for (std::size_t r = 0; r + N_PATCHES <= softmax_input.size(); r += N_PATCHES) {
                float m = -INFINITY;
                for (std::size_t j = 0; j < N_PATCHES; ++j) {
                    m = softmax_input[r + j] > m ? softmax_input[r + j] : m;
                }
                for (std::size_t j = 0; j < N_PATCHES; ++j) {
                    expf_args.push_back(softmax_input[r + j] - m);
                }
            }
        } else if (step == step_name::FEED_FORWARD_1) {
            for (const float h : values) {
                erff_args.push_back(h * 0.70710677f);
            }
        }
    }
};

using Pass = FloatVector (*)(std::span<const float>, TimingProbe&);

template <class Kernels, const float* TABLE>
FloatVector probed(std::span<const float> window, TimingProbe& probe) {
    return forward_pass<Kernels, TimingProbe&>(Table(TABLE, TABLE_LEN), window, probe);
}

Pass pass_of(std::string_view form, std::string_view data) {
    const bool h2 = data == "ETTh2";
    if (form == "looped") {
        return h2 ? probed<ops::LoopedKernels, morv_looped_etth2> : probed<ops::LoopedKernels, morv_looped_etth1>;
    }
    return h2 ? probed<ops::UnrolledKernels, morv_unrolled_etth2> : probed<ops::UnrolledKernels, morv_unrolled_etth1>;
}

// The windows of FILE, or the fixture windows round and round without one.
std::vector<float> windows_to_profile(const std::string& path, std::size_t count) {
    if (path.empty()) {
        return synthetic_windows(count);
    }
    const WindowBatch batch = read_windows(path, INPUT);
    return {batch.values.begin(), batch.values.end()};
}

// Best of `rounds` tight loops over the arguments, in ms for all of them.
template <class F>
double replay_ms(const std::vector<float>& args, int rounds, F f) {
    double best = INFINITY;
    volatile float sink = 0.0f;
    for (int r = 0; r < rounds; ++r) {
        const Clock::time_point t0 = Clock::now();
        float s = 0.0f;
        for (const float a : args) {
            s += f(a);
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        best = std::min(best, ms);
        sink = s;
    }
    (void)sink;
    return best;
}

int usage() {
    std::fprintf(stderr,
                 "usage: step_profile [--form unrolled|looped] [--data ETTh1|ETTh2] [--windows FILE] [--count N] "
                 "[--rounds R]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    morv::apply_allocator_settings();  // as a run does: the heap keeps its pages
    std::string form = "unrolled", data = "ETTh1", path;
    std::size_t count = 200;
    int rounds = 5;
    for (int i = 1; i < argc; i += 2) {
        const std::string_view opt = argv[i];
        if (i + 1 >= argc) {
            return usage();
        }
        const std::string value = argv[i + 1];
        if (opt == "--form" && (value == "unrolled" || value == "looped")) {
            form = value;
        } else if (opt == "--data" && (value == "ETTh1" || value == "ETTh2")) {
            data = value;
        } else if (opt == "--windows") {
            path = value;
        } else if (opt == "--count" && std::atol(value.c_str()) > 0) {
            count = static_cast<std::size_t>(std::atol(value.c_str()));
        } else if (opt == "--rounds" && std::atoi(value.c_str()) > 0) {
            rounds = std::atoi(value.c_str());
        } else {
            return usage();
        }
    }
    const std::vector<float> windows = windows_to_profile(path, count);
    count = std::min(count, windows.size() / INPUT);
    const Pass pass = pass_of(form, data);
    const auto window = [&](std::size_t w) { return std::span<const float>(windows).subspan(w * INPUT, INPUT); };

    // Warm-up round, then the best of the timed rounds (per step and in total).
    TimingProbe best;
    double best_total = INFINITY;
    for (int r = 0; r <= rounds; ++r) {
        TimingProbe probe;
        const Clock::time_point t0 = Clock::now();
        for (std::size_t w = 0; w < count; ++w) {
            probe.start();
            const FloatVector y = pass(window(w), probe);
            probe.add("returned copy, buffers freed", Clock::now() - probe.last);
        }
        const double total = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (r > 0 && total < best_total) {
            best_total = total;
            best = std::move(probe);
        }
    }

    // The libm calls of the same windows, replayed.
    TimingProbe recorder;
    recorder.record_args = true;
    for (std::size_t w = 0; w < count; ++w) {
        recorder.start();
        const FloatVector y = pass(window(w), recorder);
    }
    const double expf_ms = replay_ms(recorder.expf_args, rounds, [](float a) { return expf(a); }) / count;
    const double erff_ms = replay_ms(recorder.erff_args, rounds, [](float a) { return erff(a); }) / count;

    const double window_ms = best_total / count;
    std::printf("%s %s, %zu %s windows, best of %d rounds: %.4f ms per window\n\n", form.c_str(), data.c_str(), count,
                path.empty() ? "synthetic" : "file", rounds, window_ms);
    std::printf("| step (3 layers added) | ms per window | share |\n|---|---|---|\n");
    double steps_ms = 0.0;
    for (const std::string& step : best.order) {
        const double ms = best.ns.find(step)->second / 1e6 / count;
        steps_ms += ms;
        std::printf("| %s | %.4f | %.1f%% |\n", step.c_str(), ms, 100.0 * ms / window_ms);
    }
    std::printf("| all steps | %.4f | %.1f%% |\n\n", steps_ms, 100.0 * steps_ms / window_ms);
    std::printf("| maths library alone, same arguments | ms per window | share |\n|---|---|---|\n");
    std::printf("| expf, %zu calls | %.4f | %.1f%% |\n", recorder.expf_args.size() / count, expf_ms,
                100.0 * expf_ms / window_ms);
    std::printf("| erff, %zu calls | %.4f | %.1f%% |\n", recorder.erff_args.size() / count, erff_ms,
                100.0 * erff_ms / window_ms);
    std::printf("| libm total | %.4f | %.1f%% |\n", expf_ms + erff_ms, 100.0 * (expf_ms + erff_ms) / window_ms);
    return 0;
}
