// The ASCII scans of short pieces: for each length that takes another branch (the byte loop, the
// two overlapping words of four or eight bytes, sixteen-byte chunks with an overlapping last one),
// one high byte at every place and none, each answer checked and every copy whole and in bounds.
// And the hex digits' values, with the bytes beside each range.
#include "src/automation/ascii.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace asp {
namespace {

TEST(AsciiScanTest, EveryPlaceOfAHighByteAtEachBranchLength) {
  struct Case {
    std::size_t size;
    std::string_view why;
  };
  const Case cases[] = {
      {0, "nothing at all"},
      {1, "one byte"},
      {3, "the longest byte loop"},
      {4, "one word of four"},
      {7, "two words of four overlapping"},
      {8, "one word of eight"},
      {15, "two words of eight overlapping"},
      {16, "one chunk"},
      {17, "two chunks overlapping by fifteen"},
      {31, "two chunks overlapping by one"},
      {32, "two chunks end to end"},
      {33, "a chunk between the first and the last"},
      {47, "the last chunk overlapping a middle one"},
      {256, "the longest short piece"},
  };
  constexpr char kGuard = '#';
  constexpr std::size_t kGuardBytes = 16;
  for (const Case& c : cases) {
    // Every byte value a text's bytes take, high or not, and the high bit set alone or with others.
    for (const char high : {'\x80', '\xC3', '\xFF'}) {
      for (std::size_t at = 0; at <= c.size; ++at) {  // at == size: no high byte
        SCOPED_TRACE(testing::Message()
                     << c.size << " bytes (" << c.why << "), high byte 0x" << std::hex
                     << (static_cast<unsigned>(high) & 0xFF) << std::dec << " at " << at);
        std::string bytes;
        for (std::size_t i = 0; i < c.size; ++i) bytes.push_back(static_cast<char>('!' + i % 90));
        if (at < c.size) bytes[at] = high;
        const bool ascii = at == c.size;

        EXPECT_EQ(isAsciiBytes(bytes), ascii);

        std::string out(c.size + kGuardBytes, kGuard);
        EXPECT_EQ(copyAsciiBytes(out.data(), bytes), ascii);
        EXPECT_EQ(std::string_view(out).substr(0, c.size), bytes);
        EXPECT_EQ(out.substr(c.size), std::string(kGuardBytes, kGuard));
        if (testing::Test::HasFailure()) return;
      }
    }
  }
}

TEST(HexValueTest, DigitsInEitherCaseAndTheBytesBesideThem) {
  constexpr struct {
    char c;
    int value;
  } kCases[] = {
      {'0', 0},  {'9', 9},  {'a', 10},    {'f', 15},    {'A', 10},    {'F', 15}, {'/', -1},
      {':', -1}, {'`', -1}, {'g', -1},    {'@', -1},    {'G', -1},    {' ', -1}, {'\0', -1},
      {'x', -1}, {'X', -1}, {'\x80', -1}, {'\xE6', -1}, {'\xFF', -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << "byte 0x" << std::hex << (static_cast<unsigned>(c.c) & 0xFF));
    EXPECT_EQ(hexValue(c.c), c.value);
  }
  static_assert(hexValue('7') == 7 && hexValue('c') == 12 && hexValue('D') == 13);
}

}  // namespace
}  // namespace asp
