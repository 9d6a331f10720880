#pragma once

#include <string>
#include <string_view>

namespace vantor {

// Full Unicode case mapping (one character may become several, as U+00DF becomes "SS"
// in upper case), for comparing file extensions whatever case the user typed them in.
// Ill-formed UTF-8 becomes U+FFFD. Pure functions, any thread.
std::string lower_case(std::string_view text);
std::string upper_case(std::string_view text);

}  // namespace vantor
