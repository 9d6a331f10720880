#pragma once

#include <string>
#include <string_view>

namespace vantor::url_detail {

// The percent-encode sets that the URL parser uses, each a superset of the one before
// except form, which serves application/x-www-form-urlencoded.
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo, form };

// An ASCII hex digit of either case, and its value.
bool is_hex(char c);
int hex_value(char c);

bool in_encode_set(unsigned char c, EncodeSet set);
std::string percent_encode(std::string_view bytes, EncodeSet set);
// Decodes "%XX" escapes; a "%" without two hex digits stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace vantor::url_detail
