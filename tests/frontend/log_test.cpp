// The log line: formatted, one line end appended, cut so that the line end still fits.
#include <gtest/gtest.h>

#include <string>

#include "frontend/log.h"

namespace {

// The text goes in as an argument to "%s", so a percent sign in it would not act as a format.
std::string Logged(const std::string& text) {
    testing::internal::CaptureStdout();
    GFX_PrintLog("%s", text.c_str());
    return testing::internal::GetCapturedStdout();
}

TEST(FrontendLog, FormatsAndCutsLongLines) {
    struct Case { size_t length; size_t kept; };
    // At most 510 characters are kept, 511 with the line end: length 510 passes whole and 511
    // loses one.
    const Case cases[] = {{0, 0}, {10, 10}, {509, 509}, {510, 510}, {511, 510}, {600, 510}, {5000, 510}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        std::string text;
        // Cycling letters make a shifted or misplaced cut visible.
        for (size_t i = 0; i < c.length; ++i) text += static_cast<char>('a' + i % 26);
        EXPECT_EQ(Logged(text), text.substr(0, c.kept) + "\n");
    }
    testing::internal::CaptureStdout();
    GFX_PrintLog("%s:%d %04x", "CONFIG", -3, 0x2a);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "CONFIG:-3 002a\n");
}

}  // namespace
