// Bounded fuzzing of morv-patchtst's command line and windows file: seeded random
// argument vectors and windows files, each run as a child process and its outcome
// held to the rules. Status 2 with exactly the usage text; status 1 with one
// "error:" line (after the summary only when the forecast file fails); status 0
// with the summary and, where asked for, a forecast file of the right size.
// Never a signal, never a byte on standard output.
//
//   programs_fuzz [--seed S] [--count N] [--program PATH]
//
// ctest runs a fixed seed and count; a longer run by hand takes its own.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace {

namespace fs = std::filesystem;
using morv::testing::ChildResult;
using morv::testing::ChildSpec;

// One window is 336 steps of 7 variables, 2352 floats or 9408 bytes; one forecast is 96 steps of
// 7, 672 floats or 2688 bytes.
constexpr std::size_t WINDOW_BYTES = 2352 * 4;
constexpr std::size_t FORECAST_BYTES = 672 * 4;
// Matched exactly for each run that ends with status 2, so it must follow the program's own text.
const std::string USAGE =
    "usage: morv-patchtst --data {ETTh1|ETTh2} --windows FILE [--threads T] [--out FILE] [--repeats R]\n"
    "FILE: raw little-endian f32, n x 336 x 7; output: raw little-endian f32, n x 96 x 7\n";

class Fuzzer {
public:
    Fuzzer(std::uint64_t seed, std::string program, fs::path dir)
        : rng_(seed), program_(std::move(program)), dir_(std::move(dir)) {}

    // One case: a fresh windows file and argument vector, run and checked. Returns
    // what broke a rule, or nothing.
    std::optional<std::string> run_case() {
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        const std::size_t windows_size = write_windows(dir_ / "w.bin");
        const std::vector<std::string> args = arguments();
        ChildSpec child;
        child.argv = {program_};
        child.argv.insert(child.argv.end(), args.begin(), args.end());
        child.cwd = dir_.string();
        const ChildResult result = morv::testing::run_child(child);
        std::string fault = check(args, windows_size, result);
        if (fault.empty()) {
            return std::nullopt;
        }
        std::string shown;
        for (const auto& a : args) {
            shown += " '" + (a.size() > 40 ? a.substr(0, 40) + "...(" + std::to_string(a.size()) + ")" : a) + "'";
        }
        return fault + "\n  arguments:" + shown + "\n  windows file: " + std::to_string(windows_size) +
               " bytes\n  status " + std::to_string(result.exit_status) + ", signal " + std::to_string(result.signal) +
               "\n  stderr: " + result.err.substr(0, 400);
    }

private:
    // Gives 0 to n - 1. n must be at least 1, since n - 1 would wrap round for 0.
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
    template <class T>
    const T& one_of(const std::vector<T>& v) {
        return v[pick(v.size())];
    }

    // Whole windows or nearly; values ordinary, special or random bit patterns.
    std::size_t write_windows(const fs::path& path) {
        // Four of the nine entries are 0, so a bit under half of the files are whole windows; the
        // others miss by a few bytes or by exactly one float.
        static const std::vector<long> deltas = {0, 0, 0, 0, 1, -1, 4, -4, 3};
        const long windows = static_cast<long>(pick(4));
        // From 0 to 3 windows: 2 windows with a delta of -4 give 18812 bytes. The maximum keeps 0
        // windows with a negative delta from becoming a negative size.
        const long size = std::max(0L, windows * static_cast<long>(WINDOW_BYTES) + one_of(deltas));
        std::vector<char> bytes(static_cast<std::size_t>(size));
        // Stops before a last part of fewer than 4 bytes, which stays zero.
        for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
            float v;
            switch (pick(8)) {
                case 0: v = std::numeric_limits<float>::quiet_NaN(); break;
                case 1: v = chance(0.5) ? INFINITY : -INFINITY; break;
                // Small multiples of the smallest subnormal, including zero itself.
                case 2: v = std::numeric_limits<float>::denorm_min() * static_cast<float>(pick(1000)); break;
                case 3: {
                    // Any bit pattern at all, so NaNs with unusual payloads and values of huge
                    // size turn up too. Copying the bytes keeps the pattern as drawn.
                    const std::uint32_t bits = static_cast<std::uint32_t>(rng_());
                    std::memcpy(&v, &bits, 4);
                    break;
                }
                default: v = std::uniform_real_distribution<float>(-50.0f, 50.0f)(rng_);
            }
            std::memcpy(bytes.data() + i, &v, 4);
        }
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return bytes.size();
    }

    std::string value() {
        // Valid counts stay small: a valid huge thread count is a resource test, not this one.
        static const std::vector<std::string> values = {"ETTh1",
                                                        "etth2",
                                                        "ETTH1",
                                                        "ETTh3",
                                                        "ETTh",
                                                        "ETTh1 ",
                                                        "",
                                                        "w.bin",
                                                        "missing.bin",
                                                        ".",
                                                        "/dev/null",
                                                        "f.bin",
                                                        "sub/f.bin",
                                                        "0",
                                                        "1",
                                                        "2",
                                                        "3",
                                                        "+2",
                                                        "003",
                                                        "-1",
                                                        "1e3",
                                                        " 1",
                                                        "0x2",
                                                        "18446744073709551616",
                                                        "99999999999999999999999",
                                                        "\xd9\xa3",
                                                        "\xff\xfe",
                                                        "--data",
                                                        "--out",
                                                        "-",
                                                        "--"};
        if (chance(0.05)) {
            return std::string(1 + pick(6000), static_cast<char>('a' + pick(26)));
        }
        if (chance(0.05)) {
            std::string bytes(1 + pick(12), '\0');
            for (char& c : bytes) {
                c = static_cast<char>(1 + pick(255));
            }
            return bytes;
        }
        return one_of(values);
    }

    std::vector<std::string> arguments() {
        static const std::vector<std::string> options = {"--data", "--windows", "--threads", "--out", "--repeats"};
        static const std::vector<std::string> near_misses = {"--Data", "-data", "--threads=2", "--window",
                                                             "--",     "data",  "--out ",      ""};
        std::vector<std::string> args;
        if (chance(0.6)) {
            // A well-formed run, then a few changes.
            args = {"--data", chance(0.5) ? "ETTh1" : "etth2", "--windows", "w.bin"};
            for (const auto& opt : {"--threads", "--out", "--repeats"}) {
                if (chance(0.5)) {
                    args.push_back(opt);
                    args.push_back(opt == std::string("--out") ? "f.bin" : std::to_string(1 + pick(2)));
                }
            }
            for (std::size_t edits = pick(3); edits > 0; --edits) {
                const std::size_t at = pick(args.size() + 1);
                switch (pick(4)) {
                    case 0: args.insert(args.begin() + static_cast<long>(at), one_of(options)); break;
                    case 1: args.insert(args.begin() + static_cast<long>(at), value()); break;
                    case 2:
                        if (!args.empty()) args.erase(args.begin() + static_cast<long>(pick(args.size())));
                        break;
                    default:
                        if (!args.empty()) args[pick(args.size())] = value();
                }
            }
        } else {
            for (std::size_t n = pick(8); n > 0; --n) {
                args.push_back(chance(0.4) ? one_of(options) : chance(0.2) ? one_of(near_misses) : value());
            }
        }
        return args;
    }

    // The last value of an option in a well-formed argument vector.
    static std::optional<std::string> last_value(const std::vector<std::string>& args, const std::string& option) {
        std::optional<std::string> found;
        // Steps over whole pairs, so a value that looks like an option is not taken for one: in
        // --out --data, the second word is a file name. This only works if options sit at even
        // positions, so check() asks only once the summary has shown that the program accepted the
        // arguments.
        for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
            if (args[i] == option) {
                found = args[i + 1];
            }
        }
        return found;
    }

    std::string check(const std::vector<std::string>& args, std::size_t windows_size, const ChildResult& r) const {
        static const std::regex summary(
            "morv-patchtst data=[^\n]* windows=([0-9]+) threads=[0-9]+ repeats=[0-9]+ predict_ms=[0-9]+\\.[0-9]{3}\n");
        static const std::regex error_line("error: [^\n]*\n");
        if (r.signal != 0) {
            return "ended by signal " + std::to_string(r.signal);
        }
        if (!r.out.empty()) {
            return "wrote to standard output";
        }
        std::smatch m;
        switch (r.exit_status) {
            case 2: return r.err == USAGE ? "" : "status 2 without exactly the usage text";
            case 1: {
                const std::size_t first_end = r.err.find('\n');
                const std::string first = r.err.substr(0, first_end + 1);
                const std::string rest = r.err.substr(first_end + 1);
                if (std::regex_match(r.err, error_line) ||
                    (std::regex_match(first, summary) && std::regex_match(rest, error_line) &&
                     last_value(args, "--out"))) {
                    return "";
                }
                return "status 1 without one error line (after the summary only for the forecast file)";
            }
            case 0: {
                if (!std::regex_match(r.err, m, summary)) {
                    return "status 0 without exactly the summary line";
                }
                const std::size_t windows = std::stoul(m[1].str());
                const std::optional<std::string> windows_path = last_value(args, "--windows");
                if (windows_path == std::optional<std::string>("w.bin") && windows * WINDOW_BYTES != windows_size) {
                    return "the summary's window count does not match the windows file";
                }
                if (const auto out = last_value(args, "--out"); out && !fs::is_character_file(dir_ / *out)) {
                    std::error_code ec;
                    const auto size = fs::file_size(dir_ / *out, ec);
                    if (ec || size != windows * FORECAST_BYTES) {
                        return "the forecast file is missing or not " + std::to_string(windows) + " forecasts";
                    }
                }
                return "";
            }
            default: return "status " + std::to_string(r.exit_status);
        }
    }

    std::mt19937_64 rng_;
    std::string program_;
    fs::path dir_;
};

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t seed = 2352;
    std::uint64_t count = 1000;
    std::string program = MORV_PATCHTST;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--seed") {
            seed = std::stoull(argv[i + 1]);
        } else if (option == "--count") {
            count = std::stoull(argv[i + 1]);
        } else if (option == "--program") {
            program = argv[i + 1];
        } else {
            std::fprintf(stderr, "usage: programs_fuzz [--seed S] [--count N] [--program PATH]\n");
            return 2;
        }
    }
    // The process id gives each fuzzing process its own folder, which run_case() empties again and
    // again.
    const fs::path dir = fs::temp_directory_path() / ("morv-fuzz-" + std::to_string(::getpid()));
    Fuzzer fuzzer(seed, program, dir);
    std::uint64_t failed = 0;
    // A fault does not stop the loop, so one run lists every failing case with the index and seed
    // needed to repeat it.
    for (std::uint64_t i = 0; i < count; ++i) {
        if (const auto fault = fuzzer.run_case()) {
            ++failed;
            std::fprintf(stderr, "case %llu (seed %llu): %s\n", static_cast<unsigned long long>(i),
                         static_cast<unsigned long long>(seed), fault->c_str());
        }
    }
    fs::remove_all(dir);
    std::printf("fuzz: %llu passed, %llu failed\n", static_cast<unsigned long long>(count - failed),
                static_cast<unsigned long long>(failed));
    // The exit status is what tells ctest whether a rule was broken.
    return failed == 0 ? 0 : 1;
}
