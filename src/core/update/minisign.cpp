/*
 * Verifies a message against a minisign public key and signature using libsodium, and reads the
 * version from the signed comment. Key and signature texts are unpacked into fixed-size arrays,
 * their key ids are compared, and then two signatures are checked: one over the message and one
 * over the first signature together with the trusted comment. The comment is returned only after
 * both hold, so a caller should read a version from that result and not from the raw signature
 * text. Failures come back as error results.
 */
#include "core/update/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

namespace vantor {
namespace {

constexpr std::size_t kKeyIdBytes = 8;

struct PublicKey {
  std::array<unsigned char, kKeyIdBytes> key_id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

// The first signature covers the message, or its hash when prehashed is set. The global signature
// covers the first signature and the trusted comment.
struct Signature {
  bool prehashed = false;
  std::array<unsigned char, kKeyIdBytes> key_id{};
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  std::string trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> global_signature{};
};

// The lines are views into the given text, which must outlive them. Empty lines in between are
// kept, so line positions hold, while a final newline adds no line: "a\nb\n" gives two.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos)
      break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

Result<PublicKey> parse_public_key(std::string_view encoded) {
  // The key is encoded twice: the outer base64 holds the whole key text, and the second line of
  // that text is base64 again.
  const auto text = decode_base64(encoded);
  if (!text)
    return fail("the public key is not base64");
  const auto lines = lines_of(*text);
  if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:"))
    return fail("the public key is not in the minisign format");
  const auto bytes = decode_base64(lines[1]);
  // The decoded line must be exactly 2 + 8 + 32 = 42 bytes: algorithm, key id, key. The exact size
  // is what keeps the copies below in bounds.
  if (!bytes || bytes->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES ||
      bytes->substr(0, 2) != "Ed") {
    return fail("the public key is not in the minisign format");
  }
  PublicKey key;
  std::copy_n(bytes->begin() + 2, kKeyIdBytes, key.key_id.begin());
  std::copy_n(bytes->begin() + 2 + kKeyIdBytes, key.key.size(), key.key.begin());
  return key;
}

Result<Signature> parse_signature(std::string_view given) {
  std::string text(given);
  // Both forms are accepted: the signature text itself, or that text wrapped once more in base64.
  if (!text.starts_with("untrusted comment:")) {
    const auto decoded = decode_base64(given);
    if (!decoded)
      return fail("the signature is not in the minisign format");
    text = *decoded;
  }
  const auto lines = lines_of(text);
  // The space belongs to the prefix. The signed comment starts right after it, and one byte too
  // many or too few would make the global check fail.
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with(kTrusted)) {
    return fail("the signature is not in the minisign format");
  }
  const auto bytes = decode_base64(lines[1]);
  const auto global = decode_base64(lines[3]);
  // The first block is 2 + 8 + 64 = 74 bytes and the global signature is 64 bytes with no header
  // of its own.
  if (!bytes || bytes->size() != 2 + kKeyIdBytes + crypto_sign_BYTES || !global ||
      global->size() != crypto_sign_BYTES) {
    return fail("the signature is not in the minisign format");
  }
  Signature signature;
  const std::string_view algorithm = std::string_view(*bytes).substr(0, 2);
  // The two tags differ only in case: "ED" means the hash of the message was signed, "Ed" the
  // message itself.
  if (algorithm == "ED") {
    signature.prehashed = true;
  } else if (algorithm != "Ed") {
    return fail("the signature uses an unknown algorithm");
  }
  std::copy_n(bytes->begin() + 2, kKeyIdBytes, signature.key_id.begin());
  std::copy_n(bytes->begin() + 2 + kKeyIdBytes, crypto_sign_BYTES, signature.signature.begin());
  // Copied because the line is a view into the local text, which ends with this function.
  signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::copy_n(global->begin(), crypto_sign_BYTES, signature.global_signature.begin());
  return signature;
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
  // libsodium's decoder reads bytes above 0x7F as negative numbers and takes some of them
  // for letters of the alphabet, so it sees only text that holds nothing else.
  const auto in_alphabet = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
  };
  if (!std::ranges::all_of(text, in_alphabet))
    return std::nullopt;
  // A repeated call returns 1, so only a negative value is a failure and each entry point may call
  // it.
  if (sodium_init() < 0)
    return std::nullopt;
  // An upper bound, not the exact size: 8 characters reserve 8 / 4 * 3 + 3 = 9 bytes for at most 6
  // decoded ones. The resize below trims it to the real length.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, the decoder may stop early and still report success, so the end is
  // compared with the end of the text. This variant also requires the '=' padding.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

Result<std::string> verify_minisign(std::span<const std::byte> message, std::string_view public_key,
                                    std::string_view signature_text) {
  if (sodium_init() < 0)
    return fail("the signature library could not start");
  auto key = parse_public_key(public_key);
  if (!key)
    return std::unexpected(key.error());
  auto signature = parse_signature(signature_text);
  if (!signature)
    return std::unexpected(signature.error());
  // The id only tells which key was meant and gives a clearer error for a mix-up. The proof is the
  // signature check below.
  if (signature->key_id != key->key_id)
    return fail("the package was signed with another key");

  const auto* data = reinterpret_cast<const unsigned char*>(message.data());
  // Starts as a failure, so only a successful check can turn it into 0.
  int verified = -1;
  if (signature->prehashed) {
    // Prehashed signatures are made over the unkeyed 64-byte BLAKE2b hash, so the digest must have
    // the maximum size and not the library's default of 32.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), data, message.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(signature->signature.data(), digest.data(),
                                           digest.size(), key->key.data());
  } else {
    verified = crypto_sign_verify_detached(signature->signature.data(), data, message.size(),
                                           key->key.data());
  }
  if (verified != 0)
    return fail("the package does not match its signature");

  // The trusted comment is signed too, so nobody can change what it says.
  std::vector<unsigned char> global(signature->signature.begin(), signature->signature.end());
  global.insert(global.end(), signature->trusted_comment.begin(), signature->trusted_comment.end());
  if (crypto_sign_verify_detached(signature->global_signature.data(), global.data(), global.size(),
                                  key->key.data()) != 0) {
    return fail("the trusted comment does not match its signature");
  }
  return std::move(signature->trusted_comment);
}

// Looks through tab-separated fields: "timestamp:1\tversion:2.0.1" gives "2.0.1". Without a
// version field the result is nothing, while a bare "version:" gives an empty string. Nothing is
// verified here.
std::optional<std::string> signed_version(std::string_view trusted_comment) {
  constexpr std::string_view kField = "version:";
  std::optional<std::string> version;
  for (;;) {
    const auto tab = trusted_comment.find('\t');
    if (const auto field = trusted_comment.substr(0, tab); field.starts_with(kField)) {
      // Two version fields would leave it open which one counts, so the whole comment is turned
      // down, even if both agree.
      if (version)
        return std::nullopt;
      version = std::string(field.substr(kField.size()));
    }
    // The last field has no tab after it; substr has already taken it up to the end, so it is
    // examined before the loop stops.
    if (tab == std::string_view::npos)
      return version;
    trusted_comment.remove_prefix(tab + 1);
  }
}

}  // namespace vantor
