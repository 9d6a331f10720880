#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <vector>

#include "platform_ports.hpp"

namespace vantor::testing {
namespace {

// Every byte asked for is drawn: a byte left as it was stays zero in all eight draws (a drawn
// byte does so with odds of 2^-64), at the start, the middle and the odd end of a buffer.
TEST(SecureRandomContract, FillsEveryByte) {
  PlatformRandom random;
  for (const std::size_t size : {std::size_t{1}, std::size_t{31}, std::size_t{4099}}) {
    std::vector<bool> touched(size, false);
    for (int draw = 0; draw < 8; ++draw) {
      std::vector<std::byte> buffer(size, std::byte{0});
      random.fill(buffer);
      for (std::size_t i = 0; i < size; ++i)
        touched[i] = touched[i] || buffer[i] != std::byte{0};
    }
    for (std::size_t i = 0; i < size; ++i)
      ASSERT_TRUE(touched[i]) << "byte " << i << " of " << size;
  }
  std::vector<std::byte> nothing;
  random.fill(nothing);  // asks for nothing, gets nothing
}

TEST(SecureRandomContract, DrawsDiffer) {
  PlatformRandom random;
  PlatformRandom other;
  std::array<std::byte, 32> first{};
  std::array<std::byte, 32> second{};
  std::array<std::byte, 32> third{};
  random.fill(first);
  random.fill(second);
  other.fill(third);
  EXPECT_NE(first, second);
  EXPECT_NE(first, third);
  EXPECT_NE(second, third);
}

// A large buffer is filled to its last byte and evenly: each of the 256 values turns up
// about 1/256 of the time (the bounds are more than 60 standard deviations wide).
TEST(SecureRandomContract, FillsLargeBuffersEvenly) {
  PlatformRandom random;
  std::vector<std::byte> buffer((std::size_t{16} << 20) + 3, std::byte{0});
  random.fill(buffer);
  std::array<std::size_t, 256> counts{};
  for (const std::byte b : buffer)
    ++counts[std::to_integer<unsigned>(b)];
  const double expected = static_cast<double>(buffer.size()) / 256.0;
  for (std::size_t value = 0; value < counts.size(); ++value) {
    EXPECT_GT(counts[value], expected * 0.75) << value;
    EXPECT_LT(counts[value], expected * 1.25) << value;
  }
  std::size_t zeros_at_end = 0;
  for (std::size_t i = buffer.size() - 64; i < buffer.size(); ++i)
    zeros_at_end += buffer[i] == std::byte{0} ? 1 : 0;
  EXPECT_LT(zeros_at_end, 8U);
}

}  // namespace
}  // namespace vantor::testing
