// A network that reads logarithms: its pass against logf, the inner pass and expf
// written out, and the values it cannot read.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "dims.hpp"
#include "generated_block.hpp"
#include "network_forward.hpp"
#include "network_transform.hpp"
#include "test_windows.hpp"

namespace morv::patchtst {
namespace {

constexpr float NAN_ = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();
constexpr float TINY = std::numeric_limits<float>::denorm_min();

std::vector<float> members_of(std::initializer_list<std::uint32_t> seeds) {
    std::vector<float> blocks;
    for (const std::uint32_t seed : seeds) {
        const std::vector<float> block = testing::generated_block(seed);
        blocks.insert(blocks.end(), block.begin(), block.end());
    }
    return blocks;
}

// A window of positive values: a fixture window moved above 0 by its least value.
std::vector<float> positive_window(std::size_t k) {
    std::vector<float> window = testing::ordinary_window(k);
    float least = window[0];
    for (const float v : window) {
        least = std::min(least, v);
    }
    for (float& v : window) {
        v = v - least + 1.0F;
    }
    return window;
}

TEST(NetworkTransform, ALogarithmPassIsExpfOfTheInnerPassOfLogf) {
    for (const std::vector<float>& blocks : {members_of({41}), members_of({41, 42, 43})}) {
        const WindowForecast inner = network_forward(blocks);
        const WindowForecast logs = transformed(network_forward(blocks), NetworkTransform::log);
        for (const std::size_t k : {0U, 1U}) {
            SCOPED_TRACE(std::to_string(blocks.size() / PARAM_COUNT) + " members, window " + std::to_string(k));
            const std::vector<float> window = positive_window(k);
            std::vector<float> logged(window.size());
            for (std::size_t i = 0; i < window.size(); ++i) {
                logged[i] = logf(window[i]);
            }
            const FloatVector expected = inner(logged);
            const FloatVector got = logs(window);
            ASSERT_EQ(got.size(), OUTPUT);
            std::size_t differing = 0;
            for (std::size_t i = 0; i < OUTPUT; ++i) {
                differing += std::bit_cast<std::uint32_t>(got[i]) != std::bit_cast<std::uint32_t>(expf(expected[i]));
            }
            EXPECT_EQ(differing, 0U);
        }
    }
}

TEST(NetworkTransform, NoneIsThePassItself) {
    const WindowForecast plain = network_forward(members_of({44}));
    const WindowForecast none = transformed(network_forward(members_of({44})), NetworkTransform::none);
    const std::vector<float> window = testing::ordinary_window(0);
    const FloatVector a = plain(window), b = none(window);
    EXPECT_EQ(std::memcmp(a.begin(), b.begin(), OUTPUT * sizeof(float)), 0);
    EXPECT_EQ(first_unreadable(window, NetworkTransform::none), std::nullopt);
}

TEST(NetworkTransform, WhatALogarithmNetworkCannotRead) {
    const struct {
        const char* name;
        std::vector<float> values;
        std::optional<std::size_t> first;
    } cases[] = {
        {"all above 0", {1.0F, 2.5F, TINY, 1e30F}, std::nullopt},
        {"a zero", {1.0F, 0.0F, 2.0F}, 1},
        {"a negative zero", {-0.0F}, 0},
        {"a negative value", {3.0F, 2.0F, -1.0F, 0.0F}, 2},
        {"a NaN", {NAN_, 1.0F}, 0},
        {"an infinity", {1.0F, INF}, 1},
        {"nothing", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(first_unreadable(c.values, NetworkTransform::log), c.first);
    }
    // Where a window holds one anyway, only its series' forecasts are NaN: each series is its own.
    std::vector<float> window = positive_window(0);
    window[5 * N_VARS + 2] = 0.0F;
    const FloatVector got = transformed(network_forward(members_of({45})), NetworkTransform::log)(window);
    for (std::size_t t = 0; t < PRED_LEN; ++t) {
        for (std::size_t v = 0; v < N_VARS; ++v) {
            EXPECT_EQ(std::isnan(got[t * N_VARS + v]), v == 2) << "step " << t << ", series " << v;
        }
    }
}

}  // namespace
}  // namespace morv::patchtst
