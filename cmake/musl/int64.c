/* The 64-bit shifts and divisions that musl asks of the compiler's runtime (__ashldi3,
 * __udivdi3 and kin), for MIPS32 release 1: Debian's libgcc is built for release 2, and its
 * objects would mark the static binary as needing it. scripts/musl-sysroot adds them to the
 * sysroot's libc.a. Plain code: printf divides 64 bits only for numbers past 32. */
typedef unsigned long long u64;
typedef long long s64;

/* Shifts by 0 to 63 bits, done on the two 32-bit halves. */
u64 __ashldi3(u64 x, int n) {
    unsigned hi = (unsigned)(x >> 32), lo = (unsigned)x;
    if (n >= 32) {
        hi = lo << (n - 32);
        lo = 0;
    } else if (n > 0) {
        hi = (hi << n) | (lo >> (32 - n));
        lo <<= n;
    }
    return ((u64)hi << 32) | lo;
}

u64 __lshrdi3(u64 x, int n) {
    unsigned hi = (unsigned)(x >> 32), lo = (unsigned)x;
    if (n >= 32) {
        lo = hi >> (n - 32);
        hi = 0;
    } else if (n > 0) {
        lo = (lo >> n) | (hi << (32 - n));
        hi >>= n;
    }
    return ((u64)hi << 32) | lo;
}

static u64 udivmod(u64 n, u64 d, u64 *rem) {
    u64 q = 0, r = 0;
    for (int bit = 0; bit < 64; ++bit) {
        r = (r << 1) | (n >> 63);
        n <<= 1;
        q <<= 1;
        if (r >= d) {
            r -= d;
            q |= 1;
        }
    }
    *rem = r;
    return q;
}

u64 __udivdi3(u64 n, u64 d) {
    u64 r;
    return udivmod(n, d, &r);
}

u64 __umoddi3(u64 n, u64 d) {
    u64 r;
    udivmod(n, d, &r);
    return r;
}

/* Signed: the quotient truncates towards zero, the remainder takes the dividend's sign. */
s64 __divdi3(s64 n, s64 d) {
    u64 r, q = udivmod(n < 0 ? -(u64)n : (u64)n, d < 0 ? -(u64)d : (u64)d, &r);
    return (n < 0) != (d < 0) ? -(s64)q : (s64)q;
}

s64 __moddi3(s64 n, s64 d) {
    u64 r;
    udivmod(n < 0 ? -(u64)n : (u64)n, d < 0 ? -(u64)d : (u64)d, &r);
    return n < 0 ? -(s64)r : (s64)r;
}
