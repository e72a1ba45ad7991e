// The real driver over a stand-in model whose forecasts are cheap and predictable:
// forecast w, step t, variable v = 2 * window w, step 240 + t, variable v + the number of
// predict calls so far (1 on the first call), so the tests can see slot placement and repeats.
// "KEEPFILL" loads a model that writes nothing; "FAILTHREADS" fails to start its workers.
#include <array>
#include <cerrno>
#include <memory>
#include <string_view>

#include "cli/run.hpp"
#include "support/check.hpp"

namespace {

constexpr std::uint64_t SERIES = 7;
constexpr std::uint64_t INPUT = 2352;
constexpr std::uint64_t OUTPUT = 672;
constexpr std::uint64_t FIRST_FORECAST_STEP = 240;  // the last 96 of 336 steps
constexpr std::array<std::string_view, 2> DATASETS = {"ETTh1", "ETTh2"};

class EchoPredictor final : public morv::Predictor {
public:
    void predict(std::span<const float> x, std::span<float> y) const override {
        MORV_CHECK(x.size() % INPUT == 0 && y.size() % OUTPUT == 0 && x.size() / INPUT == y.size() / OUTPUT);
        ++calls_;
        const std::size_t n = y.size() / OUTPUT;
        for (std::size_t w = 0; w < n; ++w) {
            for (std::size_t i = 0; i < OUTPUT; ++i) {
                y[w * OUTPUT + i] = x[w * INPUT + FIRST_FORECAST_STEP * SERIES + i] * 2.0f + static_cast<float>(calls_);
            }
        }
    }

private:
    mutable std::uint64_t calls_ = 0;
};

class IdlePredictor final : public morv::Predictor {
public:
    void predict(std::span<const float>, std::span<float>) const override {}
};

morv::LoadResult load(std::string_view dataset, std::uint64_t) {
    if (dataset == "ETTh1" || dataset == "ETTh2") {
        return std::make_unique<EchoPredictor>();
    }
    if (dataset == "KEEPFILL") {
        return std::make_unique<IdlePredictor>();
    }
    if (dataset == "FAILTHREADS") {
        return morv::ThreadStartFailure{5, EAGAIN};
    }
    return morv::UnknownDataset{};
}

constexpr morv::NetworkSource SOURCE{
    .datasets = DATASETS,
    .load = load,
    .window_steps = INPUT / SERIES,
    .horizon = OUTPUT / SERIES,
    .pass_series = SERIES,
};

}  // namespace

int main(int argc, char** argv) { morv::run("morv-patchtst", SOURCE.pass_shape(), SOURCE, argc, argv); }
