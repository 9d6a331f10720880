#include "platform/linux/system/icu_text_case.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/text/utf8.hpp"

namespace vantor {
namespace {

// The text is repaired first, so an ill-formed sequence becomes one U+FFFD the same way
// everywhere else in the shell, whatever ICU's own replacement would be.
icu::UnicodeString to_unicode(std::string_view text) {
  const std::string repaired = repair_utf8(text);
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(repaired.data(), static_cast<std::int32_t>(repaired.size())));
}

std::string to_utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

std::string IcuTextCase::lower(std::string_view text) {
  return to_utf8(to_unicode(text).toLower(icu::Locale::getRoot()));
}

std::string IcuTextCase::upper(std::string_view text) {
  return to_utf8(to_unicode(text).toUpper(icu::Locale::getRoot()));
}

}  // namespace vantor
