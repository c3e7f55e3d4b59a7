// The tool's words for a system error are glibc's, whatever C library it is built on.
#include <gtest/gtest.h>

#include <cstring>

#include "board/error_text.h"

TEST(ErrorText, IsGlibcsForEveryError) {
    for (int err = 1; err < 200; ++err)
        EXPECT_STREQ(error_text(err), std::strerror(err)) << "errno " << err;
}
