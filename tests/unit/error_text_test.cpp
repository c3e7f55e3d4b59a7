// The tool's words for a system error are glibc's, whatever C library it is built on.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "board/error_text.h"

TEST(ErrorText, IsGlibcsForEveryError) {
    for (int err = 1; err < 200; ++err) {
        // Copied first: glibc's text of an unknown error lives only until the next call.
        std::string text = error_text(err);
        EXPECT_EQ(text, std::strerror(err)) << "errno " << err;
    }
}
