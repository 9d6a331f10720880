/*
 * Feeds texts of chosen length and form to the argument parser and checks which of them yield a
 * value, on both sides of the size limit.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/bridge/command_call.hpp"

namespace vantor::testing {
namespace {

// {"pad":"xx...x"} of exactly `size` bytes.
std::string object_of_size(std::size_t size) {
  const std::string head = R"({"pad":")";
  const std::string tail = R"("})";
  // The frame takes 8 + 2 bytes, so size 12 leaves two x's; below 10 the unsigned subtraction
  // would wrap.
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(ArgumentTextTest, ReadsJsonUpToTheLimitAndRefusesLongerTextsAndNonJson) {
  struct Case {
    const char* what;
    std::string text;
    bool read;
  };
  const std::vector<Case> cases = {
      {"small object", R"({"lang":"ko"})", true},
      {"exactly at the limit", object_of_size(kArgumentTextLimit), true},
      {"one byte over the limit", object_of_size(kArgumentTextLimit + 1), false},
      {"far over the limit", object_of_size(3 * kArgumentTextLimit), false},
      {"not JSON", "{", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    const auto value = parse_argument_text(c.text);
    EXPECT_EQ(value.has_value(), c.read) << c.what;
    // The small object has no "pad" member, so at() would throw for it.
    if (value && c.text.size() > 100) {
      EXPECT_EQ(value->at("pad").get_ref<const std::string&>().size(), c.text.size() - 10)
          << c.what;
    }
  }
}

}  // namespace
}  // namespace vantor::testing
