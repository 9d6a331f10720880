#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantor::url_detail {

// A host as the URL parser reads it: an IPv6 literal in brackets, an IPv4 address in
// any of its dotted forms (written back as four decimal numbers), a lower-cased domain
// for special schemes, or an opaque host for the others. Nothing on failure.
std::optional<std::string> parse_host(std::string_view input, bool special);

}  // namespace vantor::url_detail
