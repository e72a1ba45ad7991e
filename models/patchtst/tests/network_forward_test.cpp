// A network of several members: the combination of one value's forecasts, and
// the network's pass against its members' own passes combined by a reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "block_network.hpp"
#include "dims.hpp"
#include "generated_block.hpp"
#include "load_network.hpp"
#include "member_combination.hpp"
#include "network_forward.hpp"
#include "test_windows.hpp"

namespace morv::patchtst {
namespace {

constexpr float NAN_ = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();
constexpr float MAX = std::numeric_limits<float>::max();
constexpr float TINY = std::numeric_limits<float>::denorm_min();

std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

TEST(CombineMembers, TheMeanInSinglePrecisionSummedInTheMembersOrder) {
    const struct {
        const char* name;
        std::vector<float> values;
        float expected;
    } cases[] = {
        {"one member", {2.75f}, 2.75f},
        {"three", {3.0f, 1.0f, 2.0f}, 2.0f},
        {"two", {1.0f, 2.0f}, 1.5f},
        {"four", {4.0f, 1.0f, 3.0f, 2.0f}, 2.5f},
        // The sum is rounded at each addition, in order: 1e8 + 1 + 1 stays 1e8, 1 + 1 + 1e8 does not.
        {"rounded as summed, large first", {1e8f, 1.0f, 1.0f, 0.0f}, 1e8f / 4.0f},
        {"rounded as summed, large last", {1.0f, 1.0f, 1e8f, 0.0f}, (1e8f + 2.0f) / 4.0f},
        // The sum itself, not the members divided first: MAX / 2 + MAX / 2 would give MAX.
        {"a sum that overflows", {MAX, MAX}, INF},
        {"a mean below the least subnormal", {TINY, 0.0f, 0.0f}, 0.0f},
        {"infinities of both signs", {-INF, INF}, NAN_},
        {"an infinity", {INF, 1.0f, 2.0f}, INF},
        {"a NaN", {NAN_, 1.0f, 2.0f}, NAN_},
        {"zeros of either sign", {-0.0f, 0.0f}, 0.0f},
        {"negative zeros", {-0.0f, -0.0f, -0.0f}, -0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const float got = combine_members(c.values);
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(got)) << got;
        } else {
            EXPECT_EQ(bits(got), bits(c.expected)) << got;
        }
    }
}

// The reference: each value's mean by the definition, from the members' own passes.
FloatVector reference_combination(const std::vector<FloatVector>& forecasts) {
    FloatVector combined = FloatVector::uninitialized(OUTPUT);
    for (std::size_t i = 0; i < OUTPUT; ++i) {
        float sum = 0.0f;
        for (const FloatVector& f : forecasts) {
            sum += f[i];
        }
        combined[i] = sum / static_cast<float>(forecasts.size());
    }
    return combined;
}

std::vector<float> members_of(const std::vector<std::uint32_t>& seeds) {
    std::vector<float> blocks;
    for (const std::uint32_t seed : seeds) {
        const std::vector<float> block = testing::generated_block(seed);
        blocks.insert(blocks.end(), block.begin(), block.end());
    }
    return blocks;
}

std::size_t differing_bits(std::span<const float> a, std::span<const float> b) {
    std::size_t differing = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        differing += bits(a[i]) != bits(b[i]);
    }
    return differing;
}

TEST(NetworkForward, OneMemberIsItsBlocksPassAndSeveralAreItsMembersCombined) {
    for (const std::vector<std::uint32_t>& seeds :
         {std::vector<std::uint32_t>{11}, {11, 12}, {11, 12, 13}, {14, 11, 13, 12}}) {
        const std::vector<float> blocks = members_of(seeds);
        const WindowForecast network = network_forward(blocks);
        std::vector<WindowForecast> members;
        for (std::size_t m = 0; m < seeds.size(); ++m) {
            members.push_back(block_forward(std::span(blocks).subspan(m * PARAM_COUNT, PARAM_COUNT)));
        }
        for (const auto& window : testing::special_windows()) {
            SCOPED_TRACE(std::to_string(seeds.size()) + " members, " + window.name);
            std::vector<FloatVector> forecasts;
            for (const WindowForecast& member : members) {
                forecasts.push_back(member(window.values));
            }
            const FloatVector got = network(window.values);
            const FloatVector expected = seeds.size() == 1 ? std::move(forecasts.front())
                                                           : reference_combination(forecasts);
            EXPECT_EQ(differing_bits(got, expected), 0u);
        }
    }
}

TEST(NetworkForward, EveryThreadCountGivesTheSameBits) {
    const WindowForecast network = network_forward(members_of({21, 22, 23}));
    const WindowBatch& windows = testing::fixture_windows();
    const std::span<const float> x = windows.values.span();
    FloatVector serial = FloatVector::uninitialized(windows.n * OUTPUT);
    for (std::size_t w = 0; w < windows.n; ++w) {
        const FloatVector f = network(x.subspan(w * INPUT, INPUT));
        std::copy(f.begin(), f.end(), serial.begin() + w * OUTPUT);
    }
    for (const std::uint64_t threads : {1u, 2u, 3u}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        LoadResult loaded = load_network(network, threads);
        const auto& model = std::get<std::unique_ptr<Predictor>>(loaded);
        FloatVector y = FloatVector::zeros(windows.n * OUTPUT);
        model->predict(x, y.span());
        EXPECT_EQ(differing_bits(y, serial), 0u);
    }
}

TEST(NetworkForward, AnUnsoundMemberIsNamedOfSeveralAndAloneAsABlock) {
    const struct {
        const char* name;
        std::size_t members, faulty;
        std::string message;
    } cases[] = {
        {"a lone block", 1, 0, "value 3 is not finite"},
        {"the second of three", 3, 1, "member 2 of 3: value 3 is not finite"},
        {"the last of two", 2, 1, "member 2 of 2: value 3 is not finite"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> blocks = members_of(std::vector<std::uint32_t>(c.members, 31));
        blocks[c.faulty * PARAM_COUNT + 3] = INF;
        try {
            network_forward(blocks);
            ADD_FAILURE() << "an unsound member was taken";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

}  // namespace
}  // namespace morv::patchtst
