// What every platform's URL launcher must refuse: it opens web addresses in the user's
// browser and nothing else, so no other scheme, and no text that only looks like a web
// address, may reach the desktop's handlers. (Opening a real address would start a
// browser: that is left to the end-to-end tests, which install a handler of their own.)
#include <gtest/gtest.h>

#include "platform_ports.hpp"

namespace vantor::testing {
namespace {

TEST(UrlLauncherContract, RefusesEverythingButWebAddresses) {
  PlatformUrlLauncher launcher;
  for (const std::string url : {
           "file:///etc/passwd",
           "file:///C:/Windows/System32/calc.exe",
           "javascript:alert(1)",
           "ms-settings:privacy",
           "mailto:someone@example.com",
           "vantor://localhost/index.html",
           "data:text/html,<script>alert(1)</script>",
           "C:\\Windows\\System32\\calc.exe",
           "\\\\server\\share\\setup.exe",
           "/usr/bin/xterm",
           "calc",
           "",
           // Look-alikes: a parser would mend each into an https address.
           " https://example.com/",
           "https:example.com",
           "https:/example.com",
           "https:\\\\example.com",
           "https://exa mple.com/",
           "https://example.com/\n",
           "ｈｔｔｐｓ://example.com/",
           "https//example.com",
           "http://",
       }) {
    EXPECT_FALSE(launcher.open(url)) << url;
  }
}

}  // namespace
}  // namespace vantor::testing
