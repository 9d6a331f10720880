#include <gtest/gtest.h>

#include "platform_services.hpp"

namespace vantor::testing {
namespace {

// What every platform's letter case must do: whole Unicode, not only ASCII; the same
// answer in any user language; ill-formed text repaired, never passed on.
TEST(TextCaseContract, MapsWholeUnicodeNotOnlyAscii) {
  PlatformTextCase text_case;
  struct Case {
    const char* text;
    const char* lower;
    const char* upper;
  };
  for (const Case& c : {Case{"DOCX", "docx", "DOCX"}, Case{"docx", "docx", "DOCX"},
                        Case{"ÀÉÎ ĀĂ ΣΩ ДЖ Ａ", "àéî āă σω дж ａ", "ÀÉÎ ĀĂ ΣΩ ДЖ Ａ"},
                        Case{"보고서", "보고서", "보고서"}, Case{"", "", ""},
                        Case{"a\xff", "a\xEF\xBF\xBD", "A\xEF\xBF\xBD"}, Case{"𝐀x", "𝐀x", "𝐀X"}}) {
    EXPECT_EQ(text_case.lower(c.text), c.lower) << c.text;
    EXPECT_EQ(text_case.upper(c.text), c.upper) << c.text;
  }
}

#if !defined(_WIN32)
// Where a library offers it, the mapping is Unicode's full one: one character may become
// several. Windows maps one UTF-16 unit to one, as its file names compare.
TEST(TextCaseContract, FullMappingWhereTheLibraryOffersIt) {
  PlatformTextCase text_case;
  EXPECT_EQ(text_case.lower("İ"), "i\xCC\x87");
  EXPECT_EQ(text_case.upper("straße ǆ"), "STRASSE Ǆ");
}
#endif

}  // namespace
}  // namespace vantor::testing
