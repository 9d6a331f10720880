// Signature checks with a fixed real key (the update tests' key), which signed exactly one
// message: the test package. Input: the message, a line "--minisig--", then the signature
// text; without the separator the whole input is a signature for the package.
//
// Oracle: a check succeeds only for the package and a signature the key made for it,
// whatever the text around it, and a failure always says what did not match.

#include <string>

#include "core/update/minisign.hpp"
#include "fuzz_check.hpp"

using namespace vantor;
using vantor::fuzz::check;

namespace {

// The contents of tests/core/update/fixtures/test.pub and package.bin, and the base64 lines
// of the two signatures the key made (prehashed and legacy) with their global signatures.
constexpr std::string_view kPublicKey =
    "untrusted comment: minisign public key EA70A03E64296BB6\n"
    "RWS2aylkPqBw6gcOeSVWHI9UNn4DA4LiQcYYNLYTnqxsb8+NzlIgX96v\n";
constexpr std::string_view kPackage = "the package bytes\n";
constexpr std::string_view kSeparator = "\n--minisig--\n";

constexpr std::string_view kSignatures[][2] = {
    {"RUS2aylkPqBw6khhRpQIHb41WwQAaYmQDgMYXcrlpy854oNGz+QUgB/MC+dE8m33n+sfoNefL9Nwkzuv7GTNUDx1/"
     "Dsy5jqWGwo=",
     "HCSzDuMuZ3ICs/dj+d4uXjdOvOhyXPTQjBv3lvBFQHSz1juX67/wNThPBeuaNrNlFgMRlODHHTzeK5RLsE+RCw=="},
    {"RWS2aylkPqBw6pvdzlNSAu/0blg0SynGOAQcc7ge9J2mzFhSwATWqOfu/do6LCGxb/"
     "W1xiQcEJdzEOBpnm1GCTJPSm6MPv6AIwc=",
     "Mq6JxIM1fCr1esiZwoEf9yPhBSkp4Q1LoYUTYQmgWvbs3TxZX3xCeGPIcHUpGKwiMpjw2JXLDMx61+ozZI0mAg=="},
};

bool holds_a_signature_of_the_key(std::string_view text) {
  for (const auto& [signature, global] : kSignatures) {
    if (text.find(signature) != std::string_view::npos &&
        text.find(global) != std::string_view::npos &&
        text.find("trusted comment: vantor test package") != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = vantor::fuzz::as_text(data, size);
  std::string_view message = kPackage;
  std::string_view signature = input;
  if (const std::size_t split = input.find(kSeparator); split != std::string_view::npos) {
    message = input.substr(0, split);
    signature = input.substr(split + kSeparator.size());
  }
  static const std::string key_base64 = [] {
    // The key as the configuration holds it: base64 of its two lines.
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const unsigned char c : kPublicKey) {
      buffer = (buffer << 8) | c;
      bits += 8;
      while (bits >= 6) {
        bits -= 6;
        out += kAlphabet[(buffer >> bits) & 0x3F];
      }
    }
    if (bits > 0)
      out += kAlphabet[(buffer << (6 - bits)) & 0x3F];
    while (out.size() % 4 != 0)
      out += '=';
    return out;
  }();

  const auto bytes = std::as_bytes(std::span(message.data(), message.size()));
  const auto verified = verify_minisign(bytes, key_base64, signature);
  if (!verified) {
    check(!verified.error().message.empty(), "a failure that names nothing");
    return 0;
  }
  check(message == kPackage, "accepted a message the key never signed", message);
  // The signature may also arrive as base64 of its text.
  const auto decoded = decode_base64(signature);
  check(holds_a_signature_of_the_key(signature) ||
            (decoded && holds_a_signature_of_the_key(*decoded)),
        "accepted a signature the key never made", signature);
  return 0;
}
