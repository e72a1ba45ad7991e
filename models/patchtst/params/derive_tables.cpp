// Build step: turns the canonical parameter blocks into one program's derived
// tables, back to back in dataset order, as raw little-endian floats.
//
//   derive_tables looped|unrolled OUT.bin ETTh1.bin ETTh2.bin
//
// A block that block_fault refuses (not exactly 81,923 finite values, an attention
// scale other than 0.5, a variance not positive) fails the build.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "derive.hpp"
#include "layout.hpp"

using namespace morv::patchtst;

namespace {

bool read_block(const char* path, std::vector<float>& block) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.is_open() || bytes.size() % sizeof(float) != 0) {
        std::cerr << path << ": a parameter block is " << PARAM_COUNT * sizeof(float) << " bytes, read " << bytes.size()
                  << "\n";
        return false;
    }
    block.resize(bytes.size() / sizeof(float));
    std::memcpy(block.data(), bytes.data(), bytes.size());
    if (const auto fault = block_fault(block)) {
        std::cerr << path << ": " << *fault << "\n";
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 || (std::string_view(argv[1]) != "looped" && std::string_view(argv[1]) != "unrolled")) {
        std::cerr << "usage: derive_tables looped|unrolled OUT.bin ETTh1.bin ETTh2.bin\n";
        return 2;
    }
    const TableForm form = std::string_view(argv[1]) == "looped" ? TableForm::looped : TableForm::unrolled;
    const std::string out_path = argv[2];
    const std::string tmp_path = out_path + ".tmp";
    std::ofstream out(tmp_path, std::ios::binary | std::ios::trunc);
    for (int i = 3; i < 5; ++i) {
        std::vector<float> block;
        if (!read_block(argv[i], block)) {
            std::remove(tmp_path.c_str());
            return 1;
        }
        const std::vector<float> table = derive_table(std::span<const float, PARAM_COUNT>(block), form);
        out.write(reinterpret_cast<const char*>(table.data()),
                  static_cast<std::streamsize>(table.size() * sizeof(float)));
    }
    out.close();
    if (!out || std::rename(tmp_path.c_str(), out_path.c_str()) != 0) {
        std::cerr << out_path << ": cannot write the tables\n";
        std::remove(tmp_path.c_str());
        return 1;
    }
    return 0;
}
