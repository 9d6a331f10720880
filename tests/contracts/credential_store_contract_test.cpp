#include <gtest/gtest.h>

#include <string>

#include "core/auth/session.hpp"

#include "platform_ports.hpp"

namespace vantor::testing {
namespace {

// A name of its own, so the user's real session is never touched even outside the private
// keyring or Wine prefix the tests run in.
const CredentialName kName{"contract-test.login.kr.vantor.office", "login"};

class CredentialStoreContract : public ::testing::Test {
 protected:
  void SetUp() override {
    store.remove(kName);
#if !defined(_WIN32)
    // The Credential Manager is part of Windows; a Secret Service is not part of every
    // Linux session (ctest starts one with the test).
    if (!store.write(kName, "probe"))
      GTEST_SKIP() << "no Secret Service is reachable on the session bus";
    store.remove(kName);
#endif
  }
  void TearDown() override {
    store.remove(kName);
  }

  PlatformCredentialStore store;
};

TEST_F(CredentialStoreContract, KeepsTextReplacesItAndRemovesIt) {
  const std::string record =
      R"({"idToken":"eyJ.x.y","issuer":"https://id.example/realms/vantor","refreshToken":"","user":{"email":"kim@example.kr","name":"김반토르 🦊","provider":""}})";
  EXPECT_FALSE(store.read(kName).has_value());
  ASSERT_TRUE(store.write(kName, record));
  EXPECT_EQ(store.read(kName), record);

  ASSERT_TRUE(store.write(kName, "두 번째"));
  EXPECT_EQ(store.read(kName), "두 번째");

  // Another user of the same target is another secret.
  EXPECT_FALSE(store.read({kName.target, "someone-else"}).has_value());

  store.remove(kName);
  EXPECT_FALSE(store.read(kName).has_value());
  store.remove(kName);  // removing nothing is quiet
  EXPECT_FALSE(store.read(kName).has_value());
}

// 1280 UTF-16 code units fit, 1281 do not, whatever the characters: a character outside the
// Basic Multilingual Plane counts two, a Korean syllable (three UTF-8 bytes) one.
TEST_F(CredentialStoreContract, HoldsAtMost1280Utf16Units) {
  struct Case {
    std::string text;
    bool fits;
  };
  std::string emoji_fit;
  for (int i = 0; i < 640; ++i)
    emoji_fit += "😀";
  const Case cases[] = {
      {std::string(1280, 'a'), true},
      {std::string(1281, 'a'), false},
      {emoji_fit, true},
      {"a" + emoji_fit, false},
      {std::string(1279, 'a') + "가", true},
      {std::string(1279, 'a') + "😀", false},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(utf16_length(c.text), c.fits ? 1280U : 1281U);
    store.write(kName, "older");
    EXPECT_EQ(store.write(kName, c.text), c.fits) << c.text.size() << " bytes";
    // A refused text leaves the older one as it was.
    EXPECT_EQ(store.read(kName), c.fits ? c.text : "older") << c.text.size() << " bytes";
  }
}

}  // namespace
}  // namespace vantor::testing
