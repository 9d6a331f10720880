/*
 * Turns the host part of a URL into one normalized spelling, or refuses it. Bracketed text goes
 * through parse_ipv6 and back out through serialize_ipv6. For non-special schemes the text is only
 * checked and escaped; for special ones it is decoded, lower-cased and checked, and a name whose
 * last part looks like a number must then parse as IPv4. The functions share no state, and an
 * empty optional passes a failure up to the caller.
 */
#include "core/url/host.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/url/percent_encoding.hpp"

namespace vantor::url_detail {

namespace {

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Runs on text that is already decoded, so a '%' found here comes from a broken escape such as
// "%zz" or from "%25", and either one refuses the domain.
bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// One dotted part of an IPv4 address: decimal, octal after "0", hex after "0x".
// Values above 2^32 are clamped there, which is enough to reject them later.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
  if (text.empty())
    return std::nullopt;
  int radix = 10;
  // A bare "0" is too short for both prefixes and stays decimal, while "0x" with nothing after it
  // skips the loop and counts as 0.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    radix = 16;
  } else if (text.size() >= 2 && text[0] == '0') {
    text.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : text) {
    int digit = -1;
    if (radix == 16 && is_hex(c))
      digit = hex_value(c);
    else if (radix == 10 && c >= '0' && c <= '9')
      digit = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7')
      digit = c - '0';
    if (digit < 0)
      return std::nullopt;
    value = value * radix + digit;
    // The clamp value is 2^33, which stays above each limit parse_ipv4 applies, the largest being
    // 2^32. The next step of at most 2^33 * 16 + 15 cannot overflow 64 bits, however long the text
    // is.
    if (value > (std::uint64_t{1} << 33))
      value = std::uint64_t{1} << 33;
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos)
      return parts;
    start = dot + 1;
  }
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1)
      return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  bool all_digits = !last.empty();
  for (char c : last)
    all_digits = all_digits && c >= '0' && c <= '9';
  return all_digits || parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  auto parts = split_dots(text);
  if (parts.back().empty() && parts.size() > 1)
    parts.pop_back();
  if (parts.size() > 4)
    return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    const auto number = parse_ipv4_number(part);
    if (!number)
      return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255)
      return std::nullopt;
  }
  // The last number fills all the bytes the earlier ones leave, so its limit is 256^(5 - n) for n
  // numbers. "1.2.3" has n = 3 and limit 65536, and gives 1 * 2^24 + 2 * 2^16 + 3, written as
  // 1.2.0.3.
  const std::uint64_t last_limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= last_limit)
    return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    text += std::to_string((address >> shift) & 0xFF);
    if (shift > 0)
      text += '.';
  }
  return text;
}

// Fills the pieces from the left and notes in `compress` where "::" stood; the pieces after it are
// moved to the right end once their count is known. Without "::" exactly eight pieces are needed.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  std::optional<int> compress;
  std::size_t pointer = 0;
  const auto at = [&](std::size_t i) -> int { return i < input.size() ? input[i] : -1; };

  if (at(0) == ':') {
    if (at(1) != ':')
      return std::nullopt;
    pointer = 2;
    compress = ++piece_index;
  }
  while (at(pointer) != -1) {
    if (piece_index == 8)
      return std::nullopt;
    if (at(pointer) == ':') {
      if (compress)
        return std::nullopt;
      ++pointer;
      compress = ++piece_index;
      continue;
    }
    int value = 0;
    int length = 0;
    while (length < 4 && at(pointer) != -1 && is_hex(static_cast<char>(at(pointer)))) {
      value = value * 16 + hex_value(static_cast<char>(at(pointer)));
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {
      if (length == 0)
        return std::nullopt;
      pointer -= length;
      if (piece_index > 6)
        return std::nullopt;
      int numbers_seen = 0;
      while (at(pointer) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(pointer) == '.' && numbers_seen < 4)
            ++pointer;
          else
            return std::nullopt;
        }
        if (at(pointer) < '0' || at(pointer) > '9')
          return std::nullopt;
        while (at(pointer) >= '0' && at(pointer) <= '9') {
          const int number = at(pointer) - '0';
          // -1 means no digit yet. A second digit after 0 is refused, so "01" fails here, unlike
          // in parse_ipv4, where it is octal.
          if (ipv4_piece == -1)
            ipv4_piece = number;
          else if (ipv4_piece == 0)
            return std::nullopt;
          else
            ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255)
            return std::nullopt;
          ++pointer;
        }
        address[piece_index] =
            static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4)
          ++piece_index;
      }
      if (numbers_seen != 4)
        return std::nullopt;
      break;
    }
    if (at(pointer) == ':') {
      ++pointer;
      if (at(pointer) == -1)
        return std::nullopt;
    } else if (at(pointer) != -1) {
      return std::nullopt;
    }
    address[piece_index++] = static_cast<std::uint16_t>(value);
  }
  // For "1::2" the piece 2 sits at index 2, with `compress` = 2 and piece_index = 3, so one swap
  // moves it to index 7 and leaves zeros between.
  if (compress) {
    int swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is written as "::".
  int compress = -1;
  int best_length = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && address[j] == 0)
      ++j;
    if (j - i > best_length) {
      best_length = j - i;
      compress = i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text = "[";
  bool ignore_zero = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0)
      continue;
    ignore_zero = false;
    if (compress == i) {
      // Inside the address the piece before has already written one colon, so one more completes
      // "::"; at the start both are needed.
      text += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    std::string piece;
    for (unsigned value = address[i];; value /= 16) {
      piece.insert(piece.begin(), kDigits[value % 16]);
      if (value < 16)
        break;
    }
    text += piece;
    if (i != 7)
      text += ':';
  }
  return text + "]";
}

}  // namespace

std::optional<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2)
      return std::nullopt;
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address)
      return std::nullopt;
    return serialize_ipv6(*address);
  }
  if (!special) {
    for (char c : input) {
      if (is_forbidden_host_code_point(static_cast<unsigned char>(c)))
        return std::nullopt;
    }
    return percent_encode(input, EncodeSet::c0_control);
  }
  // Decoding comes before the checks so that an escaped delimiter is seen: "a%2Fb" becomes "a/b"
  // and is refused, and "%41" ends up as "a" after lower-casing.
  const std::string domain_bytes = percent_decode(input);
  std::string domain;
  for (char c : domain_bytes) {
    const auto byte = static_cast<unsigned char>(c);
    // Mapping non-ASCII names to ASCII needs the IDNA tables, which no host this shell
    // talks to needs; such a host is refused rather than guessed.
    if (byte >= 0x80)
      return std::nullopt;
    domain += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (domain.empty())
    return std::nullopt;
  for (char c : domain) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c)))
      return std::nullopt;
  }
  if (ends_in_a_number(domain)) {
    const auto address = parse_ipv4(domain);
    if (!address)
      return std::nullopt;
    return serialize_ipv4(*address);
  }
  return domain;
}

}  // namespace vantor::url_detail
