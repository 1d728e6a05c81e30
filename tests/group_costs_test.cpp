// Table selection's group costs: the vector sum against the plain one, for
// groups of every length from 1 to 50 and lengths up to the code length
// limit, where a lane's sum is largest.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "encode/group_costs.h"

using namespace kelvo;

TEST(GroupCosts, EveryFormGivesThePlainSums) {
    std::mt19937 rng(7);
    PackedLengths packed{};
    for (int round = 0; round < 200; round++) {
        const int alphabet = 3 + static_cast<int>(rng() % (ALPHABET_MAX - 2));
        for (int v = 0; v < alphabet; v++)
            for (int t = 0; t < COST_LANES; t++)
                packed.lanes[v][t] = static_cast<uint16_t>(round % 4 == 0 ? CODE_LENGTH_LIMIT : rng() % (CODE_LENGTH_LIMIT + 1));
        std::vector<uint16_t> symbols(GROUP_SIZE * 3);
        for (auto &s : symbols) s = static_cast<uint16_t>(rng() % static_cast<unsigned>(alphabet));
        for (int32_t length = 1; length <= GROUP_SIZE; length++) {
            const int32_t start = static_cast<int32_t>(rng() % GROUP_SIZE);
            const int32_t end = start + length - 1;
            uint16_t plain[COST_LANES];
            groupCostsPlain(packed, symbols.data(), start, end, plain);
            uint16_t chosen[COST_LANES];
            groupCosts(packed, symbols.data(), start, end, chosen);
            for (int t = 0; t < COST_LANES; t++) {
                uint32_t sum = 0;
                for (int32_t i = start; i <= end; i++) sum += packed.lanes[symbols[static_cast<size_t>(i)]][t];
                ASSERT_EQ(plain[t], sum) << "lane " << t;
                ASSERT_EQ(chosen[t], plain[t]) << "lane " << t << ", length " << length;
            }
        }
    }
}
