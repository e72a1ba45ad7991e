// Test tool: forecasts a windows file with a canonical block given at run time,
// through either form of the forward pass, so that a freshly trained block can be
// checked without rebuilding the programs.
//
//   block_forecast unrolled|looped BLOCK.bin WINDOWS.bin OUT.bin
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string_view>
#include <vector>

#include "derive.hpp"
#include "forward_pass.hpp"
#include "kernel_set_looped.hpp"
#include "kernel_set_unrolled.hpp"

namespace {

using namespace morv::patchtst;

// Loads a parameter block and a run of windows as raw floats, derives the table in the form asked
// for, and writes one forecast per window. This array holds that table for the whole run: main
// fills it once, after both files pass their size checks, and each pass then reads it. The kernel
// set must match the form the table was derived in.
float runtime_table[TABLE_LEN];

// A file that cannot be opened gives an empty vector, which main's size checks turn away. Values
// are taken in the machine's own byte order.
std::vector<float> read_floats(const char* path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view form = argc == 5 ? argv[1] : "";
    if (form != "unrolled" && form != "looped") {
        std::cerr << "usage: block_forecast unrolled|looped BLOCK.bin WINDOWS.bin OUT.bin\n";
        return 2;
    }
    const std::vector<float> block = read_floats(argv[2]);
    const std::vector<float> windows = read_floats(argv[3]);
    if (block.size() != PARAM_COUNT || windows.empty() || windows.size() % INPUT != 0) {
        std::cerr << "block_forecast: a block of " << PARAM_COUNT << " values and whole windows are needed\n";
        return 1;
    }
    const auto derived = derive_table(std::span<const float, PARAM_COUNT>(block.data(), PARAM_COUNT),
                                      form == "unrolled" ? TableForm::unrolled : TableForm::looped);
    std::copy(derived.begin(), derived.end(), runtime_table);
    std::ofstream out(argv[4], std::ios::binary | std::ios::trunc);
    for (std::size_t i = 0; i < windows.size() / INPUT; ++i) {
        const std::span<const float> window(windows.data() + i * INPUT, INPUT);
        const morv::FloatVector forecast = form == "unrolled"
                                               ? forward_pass<ops::UnrolledKernels>(Table(runtime_table), window)
                                               : forward_pass<ops::LoopedKernels>(Table(runtime_table), window);
        out.write(reinterpret_cast<const char*>(forecast.data()), static_cast<std::streamsize>(OUTPUT * sizeof(float)));
    }
    return out ? 0 : 1;
}
