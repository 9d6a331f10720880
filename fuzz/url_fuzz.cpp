// The URL parser. Input: one address text per run.
//
// Oracle: what parses serialises to an address that parses again to the same
// serialisation, origin and parts (the serialisation is a fixed point), and a form
// body's pairs survive serialising and parsing again.

#include <string>

#include "core/url/url.hpp"
#include "fuzz_check.hpp"

using namespace vantor;
using vantor::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = vantor::fuzz::as_text(data, size);

  if (const auto url = parse_url(input)) {
    const std::string href = url->href();
    const auto again = parse_url(href);
    check(again.has_value(), "a serialisation that does not parse", href);
    check(again->href() == href, "serialisation not stable", href);
    check(again->origin() == url->origin(), "origin changed", href);
    check(again->scheme == url->scheme && again->host == url->host && again->port == url->port &&
              again->pathname() == url->pathname() && again->query == url->query &&
              again->fragment == url->fragment && again->username == url->username &&
              again->password == url->password,
          "parts changed", href);
    check(same_origin(href, href) == tuple_origin(*url).has_value(), "same_origin with itself",
          href);
  }

  const FormPairs pairs = parse_form(input);
  const FormPairs again = parse_form(serialize_form(pairs));
  check(again == pairs, "form pairs changed", input);
  return 0;
}
