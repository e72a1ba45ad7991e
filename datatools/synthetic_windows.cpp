// Writes a windows file cut from a synthetic hourly series, so that the programs
// can be run without any outside data: daily and weekly cycles, a slow drift and
// noise, at a different level in each of the 7 variables. Deterministic.
//
//   synthetic_windows OUT.bin [WINDOWS]      (default 1000 windows, stride 1)
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr std::size_t SEQ_LEN = 336;
constexpr std::size_t N_VARS = 7;

// A small generator of its own, so that every machine makes the same file.
class Noise {
public:
    float next() {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<float>(state_ >> 40) / static_cast<float>(1ULL << 24) - 0.5f;
    }

private:
    std::uint64_t state_ = 0x853c49e6748fea9bULL;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: synthetic_windows OUT.bin [WINDOWS]\n";
        return 2;
    }
    const long windows = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 1000;
    if (windows < 1) {
        std::cerr << "synthetic_windows: WINDOWS must be a positive number\n";
        return 2;
    }
    const std::size_t rows = static_cast<std::size_t>(windows) + SEQ_LEN - 1;
    std::vector<float> series(rows * N_VARS);
    Noise noise;
    constexpr float TAU = 2.0f * std::numbers::pi_v<float>;
    for (std::size_t t = 0; t < rows; ++t) {
        const float hour = static_cast<float>(t);
        for (std::size_t c = 0; c < N_VARS; ++c) {
            const float k = static_cast<float>(c);
            const float daily = (1.0f + 0.3f * k) * std::sin(TAU * hour / 24.0f + k);
            const float weekly = 0.8f * std::sin(TAU * hour / 168.0f + 0.5f * k);
            const float drift = 2.0f * std::sin(TAU * hour / 2000.0f + k);
            series[t * N_VARS + c] = 3.0f * k - 4.0f + daily + weekly + drift + 0.4f * noise.next();
        }
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    for (std::size_t w = 0; w < static_cast<std::size_t>(windows); ++w) {
        out.write(reinterpret_cast<const char*>(series.data() + w * N_VARS),
                  static_cast<std::streamsize>(SEQ_LEN * N_VARS * sizeof(float)));
    }
    out.close();
    if (!out) {
        std::cerr << "synthetic_windows: cannot write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
