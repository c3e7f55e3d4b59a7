/*
 * What a program asks of the compiler's runtime on the board: 64-bit divisions, remainders,
 * shifts and multiplications, and single and double arithmetic, comparisons and conversions,
 * which a soft-float core does in software. Prints each result's bits, never through
 * printf's floating-point formats (uClibc-ng is built without them), so that the board
 * build, on the board's runtime, must print what the host build prints.
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* xorshift64: the same numbers on every run. */
static uint64_t next(uint64_t *state) {
    *state ^= *state << 13;
    *state ^= *state >> 7;
    *state ^= *state << 17;
    return *state;
}

static uint64_t bits_of_double(double d) {
    uint64_t bits;
    memcpy(&bits, &d, sizeof(bits));
    return bits;
}

static uint32_t bits_of_float(float f) {
    uint32_t bits;
    memcpy(&bits, &f, sizeof(bits));
    return bits;
}

int main(void) {
    uint64_t state = 0x9E3779B97F4A7C15u;
    uint64_t sum = 0; /* of every result, so that one line says whether all agree */
    for (int i = 0; i < 20000; ++i) {
        uint64_t a = next(&state), b = next(&state) >> (next(&state) % 64);
        unsigned n = (unsigned)(next(&state) % 64);
        sum = sum * 31 + (a << n) + (a >> n) + (uint64_t)((int64_t)a >> n) + a * b;
        if (b != 0) {
            int64_t sa = (int64_t)a >> (i % 40), sb = i % 2 ? -(int64_t)b : (int64_t)b;
            sum = sum * 31 + a / b + a % b + (uint64_t)(sa / sb) + (uint64_t)(sa % sb);
        }
        /* Doubles and floats from the numbers, within every conversion's range. */
        double x = (double)(int64_t)(a >> 12) / 4096.0, y = (double)(b >> 20) + 0.5;
        float fx = (float)x, fy = (float)(uint32_t)(b >> 33) - 7.25f;
        sum = sum * 31 + bits_of_double(x + y) + bits_of_double(x - y) + bits_of_double(x * y) +
              bits_of_double(x / y) + bits_of_double(-x) + bits_of_double((double)fx);
        sum = sum * 31 + bits_of_float(fx + fy) + bits_of_float(fx * fy) + bits_of_float(fx / fy) +
              bits_of_float((float)y);
        sum = sum * 31 + (uint64_t)(x < y) + (uint64_t)(x == y) * 2 + (uint64_t)(fx >= fy) * 4 +
              (uint64_t)(x != x) * 8;
        sum = sum * 31 + (uint64_t)(int64_t)(x / 65536.0) + (uint64_t)(y / 1024.0) +
              (uint64_t)(int32_t)(fy) + (uint64_t)(uint32_t)(y / 4096.0) +
              bits_of_double((double)(uint64_t)(a >> 1)) + bits_of_float((float)(int32_t)a);
    }
    printf("%08lx%08lx\n", (unsigned long)(sum >> 32), (unsigned long)(sum & 0xFFFFFFFFu));
    return 0;
}
