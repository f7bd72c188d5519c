// Shared print helpers: their exact output formats.
#include "reader/tools/print_util.h"

#include <gtest/gtest.h>

namespace {
TEST(PrintUtil, TitleAndHexBytesFormats) {
    testing::internal::CaptureStdout();
    print_title("Start");
    const uint8_t bytes[3] = {0x00, 0xAB, 0x7F};
    print_hex_bytes(bytes, 3);
    print_hex_bytes(nullptr, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nStart\n0x00 0xab 0x7f \n\n");
}
} // namespace
