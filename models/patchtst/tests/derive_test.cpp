// Table derivation, on a block whose every value is its own canonical index, so
// that each table slot names the value it came from.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "derive.hpp"
#include "layout.hpp"

namespace morv::patchtst {
namespace {

// Pins down where table derivation puts each canonical value and what block validation says of a
// bad block. The first three tests share the index block through derive: one counts that no value
// is lost or doubled, one checks the vectors both forms place alike, and one checks the dense
// layers, whose order differs by form. The last test works on a sound block instead, with its
// length or one value changed in each faulty case.
std::vector<float> index_block() {
    std::vector<float> block(PARAM_COUNT);
    for (std::size_t i = 0; i < PARAM_COUNT; ++i) {
        block[i] = static_cast<float>(i);  // exact: below 2^24
    }
    return block;
}

// index_block makes exactly PARAM_COUNT values, as the fixed-extent span requires; the span
// borrows them only during the call.
std::vector<float> derive(TableForm form) {
    const auto block = index_block();
    return derive_table(std::span<const float, PARAM_COUNT>(block.data(), PARAM_COUNT), form);
}

TEST(DeriveTable, EachFormHoldsEveryValueButTheScalesExactlyOnce) {
    for (const TableForm form : {TableForm::looped, TableForm::unrolled}) {
        const auto table = derive(form);
        ASSERT_EQ(table.size(), TABLE_LEN);
        std::vector<int> seen(PARAM_COUNT, 0);
        for (float v : table) {
            // The value is its canonical index, so the cast gives the counter to raise; `at`
            // throws on a value that is no such index.
            ++seen.at(static_cast<std::size_t>(v));
        }
        for (std::size_t i = 0; i < PARAM_COUNT; ++i) {
            // The scales are left out of the table. Each follows its layer's q, k and v blocks of
            // 272 values: 944 + 816 = 1760, and the other two lie 5393 and 2 * 5393 values further
            // on.
            const bool scale = i == 1760 || i == 7153 || i == 12546;
            EXPECT_EQ(seen[i], scale ? 0 : 1) << "canonical value " << i;
        }
    }
}

// Vectors that both forms place alike: (canonical offset, table offset, count).
struct Placement {
    const char* tensor;
    std::size_t from;
    std::size_t to;
    std::size_t count;
};

TEST(DeriveTable, NormalisationsAndPositionsSitAtTheirOffsets) {
    // A table layer takes 5456 values: the canonical 5393, less the scale, plus the 64 means and
    // variances that the block stores after the head. So layers start at 272, 5728 and 11184, and
    // norm1 moves from 1089 to 1088 within its layer, one place down for the missing scale.
    const Placement cases[] = {
        {"pos_table", 0, 81248, 672},
        {"layer 0 norm1 weight and bias", 944 + 1089, 272 + 1088, 32},
        {"layer 0 norm1 mean and var", 81731, 272 + 1120, 32},
        {"layer 0 norm2 weight and bias", 944 + 5361, 272 + 5392, 32},
        {"layer 0 norm2 mean and var", 81731 + 32, 272 + 5424, 32},
        {"layer 2 norm1 mean and var", 81859, 11184 + 1120, 32},
        {"layer 2 norm2 mean and var", 81859 + 32, 11184 + 5424, 32},
    };
    for (const TableForm form : {TableForm::looped, TableForm::unrolled}) {
        const auto table = derive(form);
        for (const auto& c : cases) {
            for (std::size_t i = 0; i < c.count; ++i) {
                EXPECT_EQ(table[c.to + i], static_cast<float>(c.from + i)) << c.tensor << " value " << i;
            }
        }
    }
}

// Dense layers: loop form keeps [out][in] then the bias; unrolled puts the bias
// first and the weight transposed to [in][out].
struct DensePlacement {
    const char* layer;
    std::size_t weight_from;
    // Start of the whole layer in the table: its weight in the loop form, its bias in the unrolled
    // one.
    std::size_t to;
    DenseShape shape;
};

TEST(DeriveTable, DenseLayersTakeTheirFormsArrangement) {
    const DensePlacement cases[] = {
        {"patch", 672, 0, PATCH_DENSE},
        {"layer 0 q", 944, 272, ATTN_DENSE},
        {"layer 1 k", 6337 + 272, 5728 + 272, ATTN_DENSE},
        {"layer 1 proj", 6337 + 817, 5728 + 816, ATTN_DENSE},
        {"layer 2 ff1", 11730 + 1121, 11184 + 1152, FF1_DENSE},
        {"layer 2 ff2", 11730 + 3297, 11184 + 3328, FF2_DENSE},
        {"head", 17123, 16640, HEAD_DENSE},
    };
    const auto looped = derive(TableForm::looped);
    const auto unrolled = derive(TableForm::unrolled);
    for (const auto& c : cases) {
        const auto [in, out] = c.shape;
        const std::size_t bias_from = c.weight_from + in * out;
        for (std::size_t j = 0; j < out; ++j) {
            EXPECT_EQ(looped[c.to + in * out + j], static_cast<float>(bias_from + j)) << c.layer;
            EXPECT_EQ(unrolled[c.to + j], static_cast<float>(bias_from + j)) << c.layer;
            for (std::size_t k = 0; k < in; ++k) {
                // For "patch" at j = 2, k = 3 the value is 672 + 2 * 16 + 3 = 707; the loop form
                // holds it at 35, the unrolled form at 16 + 3 * 16 + 2 = 66.
                const float weight = static_cast<float>(c.weight_from + j * in + k);
                ASSERT_EQ(looped[c.to + j * in + k], weight) << c.layer << " (" << j << ", " << k << ")";
                ASSERT_EQ(unrolled[c.to + out + k * out + j], weight) << c.layer << " (" << j << ", " << k << ")";
            }
        }
    }
}

// A block every check accepts: attention scales 0.5, variances 1, the rest 0.
std::vector<float> sound_block() {
    std::vector<float> block(PARAM_COUNT, 0.0f);
    for (std::size_t l = 0; l < N_LAYERS; ++l) {
        block[canonical::layer(l) + canonical::ATTN_SCALE_AT] = 0.5f;
        // A layer's statistics are four vectors of 16: norm1 mean, norm1 variance, norm2 mean,
        // norm2 variance. The variances therefore start at 16 and 48.
        std::fill_n(block.begin() + canonical::stats(l) + 16, D_MODEL, 1.0f);
        std::fill_n(block.begin() + canonical::stats(l) + 48, D_MODEL, 1.0f);
    }
    return block;
}

struct FaultCase {
    const char* what;
    std::size_t length;
    std::size_t at;  // the value changed, if length is whole
    float value;
    const char* fault;  // empty: accepted
};

TEST(BlockFault, NamesWhyABlockCannotBeDerived) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Value 81634 is the head's last weight, one before its bias at 17123 + 64512 = 81635. Both 0
    // and -0 fail as variances, since neither is greater than zero.
    const FaultCase cases[] = {
        {"sound", PARAM_COUNT, 0, 0.0f, ""},
        {"a value short", PARAM_COUNT - 1, 0, 0.0f, "this one 81922"},
        {"a value long", PARAM_COUNT + 1, 0, 0.0f, "this one 81924"},
        {"empty", 0, 0, 0.0f, "holds 81923 float32 values (327692 bytes), this one 0"},
        {"NaN in the head", PARAM_COUNT, 81634, nan, "value 81634 is not finite"},
        {"infinity in a weight", PARAM_COUNT, 1, -inf, "value 1 is not finite"},
        {"layer 2's scale", PARAM_COUNT, canonical::layer(2) + canonical::ATTN_SCALE_AT, 0.25f,
         "layer 2 stores an attention scale other than 0.5"},
        {"a zero norm1 variance", PARAM_COUNT, canonical::stats(1) + 16 + 15, 0.0f,
         "layer 1 has a variance that is not positive"},
        {"a negative norm2 variance", PARAM_COUNT, canonical::stats(0) + 48, -1.0f,
         "layer 0 has a variance that is not positive"},
        {"last value, a norm2 variance", PARAM_COUNT, PARAM_COUNT - 1, -0.0f,
         "layer 2 has a variance that is not positive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> block = sound_block();
        block.resize(c.length, 0.0f);
        // Blocks of another length stay as resized: the empty one has no value that could be
        // changed.
        if (c.length == PARAM_COUNT) {
            block[c.at] = c.value;
        }
        const std::optional<std::string> fault = block_fault(block);
        if (std::string_view(c.fault).empty()) {
            EXPECT_FALSE(fault.has_value()) << *fault;
        } else {
            // Must stop here on failure, as the next line reads through the optional.
            ASSERT_TRUE(fault.has_value());
            EXPECT_NE(fault->find(c.fault), std::string::npos) << *fault;
        }
    }
}

}  // namespace
}  // namespace morv::patchtst
