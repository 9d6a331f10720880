#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantor {

// An absolute URL, parsed the way browsers parse addresses (the WHATWG URL Standard),
// so that "same origin" here means what it means to the user's browser and to the
// identity provider. Relative references are not supported: every input must carry its
// own scheme. Internationalised domain names are not mapped to ASCII; a special URL
// whose host holds non-ASCII text after percent-decoding does not parse.
//
// Threads: any; plain values and pure functions.
struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;    // serialised: "127.0.0.1", "[::1]", "example.com"
  std::optional<std::uint16_t> port;  // absent when omitted or the scheme's default
  bool has_opaque_path = false;
  std::vector<std::string> path;  // one entry, the whole path, when opaque
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool is_special() const;
  std::string href() const;
  std::string pathname() const;
  // The ASCII serialisation of the origin; "null" when it is opaque.
  std::string origin() const;
};

std::optional<Url> parse_url(std::string_view input);

// The origin of a URL that has a tuple origin: the same scheme, host and port.
struct Origin {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  friend bool operator==(const Origin&, const Origin&) = default;
};

// Nothing when the origin is opaque (data:, file:, unknown schemes).
std::optional<Origin> tuple_origin(const Url& url);

// True when both texts parse as absolute URLs with equal, non-opaque origins.
bool same_origin(std::string_view a, std::string_view b);

// An http or https address as this parser reads it (its serialisation), for handing to an
// HTTP client or a browser. Other parsers read some texts differently ("https://a\@b/"
// is host a here, host b to libcurl), so whatever checked an address and whatever uses it
// must both get this one reading. Nothing for other schemes and for unparsable text.
std::optional<std::string> http_address(std::string_view text);
// The address to hand the user's browser, or nothing: the text itself must begin with
// "http://" or "https://" (in any letter case), hold nothing a parser would quietly drop or
// mend (spaces, control characters, non-ASCII, backslashes) and name a host; the answer is
// the parser's serialization. Any other scheme would start whatever program claims it.
std::optional<std::string> browser_address(std::string_view text);

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded: "+" is a space, percent escapes are decoded, pairs
// without a name and value are skipped. Invalid UTF-8 that results is kept as bytes.
FormPairs parse_form(std::string_view text);
std::string serialize_form(const FormPairs& pairs);

// Appends form-encoded pairs after whatever query the URL already has, keeping that
// query as written.
void append_query_pairs(Url& url, const FormPairs& pairs);

}  // namespace vantor
