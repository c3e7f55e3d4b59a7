// The 64-bit shifts and divisions the musl sysroot carries for release 1 (cmake/musl/int64.c),
// compiled here in a namespace of their own and checked against the host's arithmetic.
#include <gtest/gtest.h>

#include <cstdint>

namespace int64 {
#include "../../cmake/musl/int64.c"
} // namespace int64

namespace {

// xorshift64: the same numbers on every run.
uint64_t next(uint64_t *state) {
    *state ^= *state << 13;
    *state ^= *state >> 7;
    *state ^= *state << 17;
    return *state;
}

TEST(Int64, ShiftsAndDivisionsAgreeWithTheHost) {
    uint64_t state = 0x9E3779B97F4A7C15u;
    for (int i = 0; i < 100000; ++i) {
        uint64_t a = next(&state), b = next(&state) >> (next(&state) % 64);
        int n = static_cast<int>(next(&state) % 64);
        ASSERT_EQ(int64::__ashldi3(a, n), a << n) << a << " << " << n;
        ASSERT_EQ(int64::__lshrdi3(a, n), a >> n) << a << " >> " << n;
        if (b == 0)
            continue;
        ASSERT_EQ(int64::__udivdi3(a, b), a / b) << a << " / " << b;
        ASSERT_EQ(int64::__umoddi3(a, b), a % b) << a << " % " << b;
        int64_t sa = static_cast<int64_t>(a) >> (i % 40), sb = static_cast<int64_t>(b);
        if (i % 2 != 0)
            sb = -sb;
        ASSERT_EQ(int64::__divdi3(sa, sb), sa / sb) << sa << " / " << sb;
        ASSERT_EQ(int64::__moddi3(sa, sb), sa % sb) << sa << " % " << sb;
    }
}

} // namespace
