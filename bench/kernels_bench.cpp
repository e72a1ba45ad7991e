// Microbenchmarks of the network's kernels at the shapes one forward pass uses,
// each in the unrolled form of morv-patchtst and the loop form of
// morv-patchtst-looped, and of one window's whole forward pass in each form.
// Every kernel call allocates its result, as it does in the forward pass, so the
// allocation is part of what is timed.
//
//   kernels_bench [--benchmark_filter=REGEX] [--benchmark_repetitions=N] ...
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cli/process.hpp"
#include "dims.hpp"
#include "etth1.hpp"
#include "etth2.hpp"
#include "forward_pass.hpp"
#include "inputs.hpp"
#include "kernel_calls.hpp"
#include "kernel_set_looped.hpp"
#include "kernel_set_unrolled.hpp"
#include "layout.hpp"

namespace {

using namespace morv::patchtst;
using morv::bench::synthetic_windows;
using morv::bench::uniform;
using ops::LoopedKernels;
using ops::UnrolledKernels;

// A rate per CPU second of the benchmark thread: `per_call` units each iteration.
// FLOP counts a multiplication and an addition per product.
void count_rate(benchmark::State& state, const char* name, double per_call) {
    state.counters[name] = benchmark::Counter(per_call, benchmark::Counter::kIsIterationInvariantRate);
}

// A block of either arrangement has the same length; random values serve both.
template <class Kernels, DenseCall C>
void dense(benchmark::State& state) {
    const std::vector<float> x = uniform(C.rows * C.shape.in, -1.0f, 1.0f, 1);
    const std::vector<float> block = uniform(C.shape.size(), -0.25f, 0.25f, 2);
    for (auto _ : state) {
        morv::FloatVector y = Kernels::template dense<C.rows, C.shape>(x, block.data());
        benchmark::DoNotOptimize(y.data());
    }
    count_rate(state, "rows/s", C.rows);
    count_rate(state, "FLOP/s", 2.0 * C.rows * C.shape.in * C.shape.out);
}

// A product of an attention block: scores (K = 4, N = 42) or context (K = 42, N = 4).
template <class Kernels>
void matmul_heads(benchmark::State& state, std::size_t k, std::size_t n) {
    const std::vector<float> a = uniform(N_PAIRS * N_PATCHES * k, -1.0f, 1.0f, 3);
    const std::vector<float> b = uniform(N_PAIRS * k * n, -1.0f, 1.0f, 4);
    for (auto _ : state) {
        morv::FloatVector y = Kernels::matmul_heads(a, b, k, n);
        benchmark::DoNotOptimize(y.data());
    }
    count_rate(state, "FLOP/s", 2.0 * N_PAIRS * N_PATCHES * k * n);
}

template <class Kernels>
void softmax_rows(benchmark::State& state) {
    const std::vector<float> scores = uniform(N_PAIRS * N_PATCHES * N_PATCHES, -4.0f, 4.0f, 5);
    for (auto _ : state) {
        morv::FloatVector y = Kernels::softmax_rows(scores);
        benchmark::DoNotOptimize(y.data());
    }
    count_rate(state, "rows/s", N_PAIRS * N_PATCHES);  // rows of 42
}

template <class Kernels>
void batch_norm(benchmark::State& state) {
    const std::vector<float> x = uniform(N_TOKENS * D_MODEL, -2.0f, 2.0f, 6);
    // weight, bias, mean, var as a table holds them; variances kept positive.
    std::vector<float> norm = uniform(table::NORM_LEN, -1.0f, 1.0f, 7);
    for (std::size_t c = 3 * D_MODEL; c < table::NORM_LEN; ++c) {
        norm[c] = std::fabs(norm[c]) + 0.5f;
    }
    for (auto _ : state) {
        morv::FloatVector y = Kernels::batch_norm(x, norm.data());
        benchmark::DoNotOptimize(y.data());
    }
    count_rate(state, "values/s", static_cast<double>(x.size()));
}

// One window per call, with the ETTh1 tables embedded in the programs.
template <class Kernels, const float* TABLE>
void forward(benchmark::State& state) {
    constexpr std::size_t WINDOWS = 16;
    const std::vector<float> windows = synthetic_windows(WINDOWS);
    std::size_t w = 0;
    for (auto _ : state) {
        morv::FloatVector y =
            forward_pass<Kernels>(Table(TABLE, TABLE_LEN), std::span<const float>(windows).subspan(w * INPUT, INPUT));
        benchmark::DoNotOptimize(y.data());
        w = (w + 1) % WINDOWS;
    }
    count_rate(state, "windows/s", 1.0);
}

std::string shape_name(const DenseCall& c) {
    return std::to_string(c.rows) + "x" + std::to_string(c.shape.in) + "x" + std::to_string(c.shape.out);
}

using Bench = void (*)(benchmark::State&);

// Each kernel's two forms side by side in the report: name/unrolled, then name/looped.
void register_both(const std::string& name, Bench unrolled, Bench looped) {
    benchmark::RegisterBenchmark((name + "/unrolled").c_str(), unrolled);
    benchmark::RegisterBenchmark((name + "/looped").c_str(), looped);
}

template <std::size_t... I>
void register_dense(std::index_sequence<I...>) {
    (register_both("dense/" + shape_name(DENSE_CALLS[I]), dense<UnrolledKernels, DENSE_CALLS[I]>,
                   dense<LoopedKernels, DENSE_CALLS[I]>),
     ...);
}

template <std::size_t I>
void register_matmul_heads() {
    const auto [k, n, name] = HEADS_CALLS[I];
    register_both(
        "matmul_heads/" + std::string(name) + "_k" + std::to_string(k) + "_n" + std::to_string(n),
        [](benchmark::State& s) { matmul_heads<UnrolledKernels>(s, HEADS_CALLS[I].k, HEADS_CALLS[I].n); },
        [](benchmark::State& s) { matmul_heads<LoopedKernels>(s, HEADS_CALLS[I].k, HEADS_CALLS[I].n); });
}

}  // namespace

int main(int argc, char** argv) {
    morv::apply_allocator_settings();  // as a run does: the heap keeps its pages
    register_dense(std::make_index_sequence<DENSE_CALLS.size()>());
    register_matmul_heads<0>();
    register_matmul_heads<1>();
    register_both("softmax_rows", softmax_rows<UnrolledKernels>, softmax_rows<LoopedKernels>);
    register_both("batch_norm", batch_norm<UnrolledKernels>, batch_norm<LoopedKernels>);
    register_both("forward_etth1", forward<UnrolledKernels, morv_unrolled_etth1>,
                  forward<LoopedKernels, morv_looped_etth1>);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
