// Windows that exercise the forward pass: ordinary series and the special values
// that must travel through it unchanged in kind. The ordinary ones are the
// committed fixture windows, made by the project's one generator of synthetic
// windows (morv_patchtst.core.synthetic).
#pragma once

#include <limits>
#include <string>
#include <vector>

#include "cli/files.hpp"
#include "dims.hpp"

namespace morv::patchtst::testing {

struct NamedWindow {
    std::string name;
    std::vector<float> values;  // [336][7]
};

// The fixture windows, read once: [n][336][7].
inline const WindowBatch& fixture_windows() {
    static const WindowBatch windows = read_windows(MORV_FIXTURE_WINDOWS, INPUT);
    return windows;
}

// Fixture window k, counted round the file.
inline std::vector<float> ordinary_window(std::size_t k) {
    const WindowBatch& all = fixture_windows();
    const float* first = all.values.data() + k % all.n * INPUT;
    return {first, first + INPUT};
}

inline std::vector<NamedWindow> special_windows() {
    std::vector<NamedWindow> out;
    out.push_back({"ordinary", ordinary_window(0)});
    out.push_back({"other ordinary", ordinary_window(1)});
    auto constant = ordinary_window(2);
    for (std::size_t t = 0; t < SEQ_LEN; ++t) {
        constant[t * N_VARS + 3] = 4.25f;
    }
    out.push_back({"constant variable", constant});
    out.push_back({"all zeros", std::vector<float>(INPUT, 0.0f)});
    auto nan = ordinary_window(3);
    nan[100 * N_VARS + 2] = std::numeric_limits<float>::quiet_NaN();
    out.push_back({"NaN in variable 2", nan});
    auto inf = ordinary_window(4);
    inf[335 * N_VARS + 6] = std::numeric_limits<float>::infinity();
    out.push_back({"infinity in variable 6", inf});
    auto large = ordinary_window(5);
    for (float& v : large) {
        v *= 1e18f;
    }
    out.push_back({"very large values", large});
    return out;
}

}  // namespace morv::patchtst::testing
