#pragma once

#include <string>
#include <string_view>

namespace vantor {

// UTF-8 (the shell's texts) to UTF-16 (Windows' own) and back. Ill-formed input of either
// becomes U+FFFD instead of failing. Threads: any; pure functions.
std::wstring wide_from_utf8(std::string_view text);
std::string utf8_from_wide(std::wstring_view text);

}  // namespace vantor
