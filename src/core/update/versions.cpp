/*
 * Parses version texts into numbers and pre-release identifiers, orders them, and turns release
 * notes into short plain text. The comparison is lenient, skipping outer white space and leading
 * "v"s. The check for a version text first limits the characters and then runs the same parser, so
 * whatever passes can also be compared. Nothing here keeps state.
 */
#include "core/update/versions.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/text/utf8.hpp"

namespace vantor {
namespace {

struct Version {
  // Parts left out stay zero, so "1.2" compares equal to "1.2.0".
  std::array<std::uint64_t, 3> core{};
  std::vector<std::string> pre_release;
};

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && is_space(text.back()))
    text.remove_suffix(1);
  return text;
}

bool all_digits(std::string_view text) {
  // The test for empty text is needed because all_of is true for an empty range.
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> whole_number(std::string_view digits) {
  if (!all_digits(digits))
    return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value never wraps: after 1844674407370955161 a digit 5
    // still fits (it gives the 64-bit maximum), while a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10)
      return std::nullopt;  // does not fit 64 bits
    value = value * 10 + digit;
  }
  return value;
}

// Empty parts are kept, and empty text gives one empty part; callers rely on this to refuse
// "1..2". The parts are views into the given text and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos)
      return parts;
    text.remove_prefix(at + 1);
  }
}

std::optional<Version> parse(std::string_view text) {
  text = trim(text);
  while (!text.empty() && text.front() == 'v')
    text.remove_prefix(1);
  // Build data is cut off before the dash is looked for, since it may hold dashes itself:
  // "1.0.0+a-b" would otherwise leave "1.0.0+a" as the core and be refused. It plays no part in
  // the order.
  text = text.substr(0, text.find('+'));
  const auto dash = text.find('-');
  const std::string_view core = text.substr(0, dash);
  const std::string_view pre =
      dash == std::string_view::npos ? std::string_view() : text.substr(dash + 1);

  const auto parts = split(core, '.');
  if (parts.size() > 3)
    return std::nullopt;
  Version version;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto number = whole_number(parts[i]);
    if (!number)
      return std::nullopt;
    version.core[i] = *number;
  }
  if (!pre.empty()) {
    for (const auto identifier : split(pre, '.'))
      version.pre_release.emplace_back(identifier);
  }
  return version;
}

// Negative, zero or positive as a is older than, equal to or newer than b.
int compare_identifiers(const std::string& a, const std::string& b) {
  const auto a_number = whole_number(a);
  const auto b_number = whole_number(b);
  // Compared as numbers, "2" is older than "10"; as text it would be the other way round.
  if (a_number && b_number)
    return *a_number < *b_number ? -1 : (*a_number > *b_number ? 1 : 0);
  if (a_number)
    return -1;  // numeric identifiers are older than words
  if (b_number)
    return 1;
  const int order = a.compare(b);
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

int compare(const Version& a, const Version& b) {
  for (std::size_t i = 0; i < 3; ++i) {
    if (a.core[i] != b.core[i])
      return a.core[i] < b.core[i] ? -1 : 1;
  }
  if (a.pre_release.empty() != b.pre_release.empty())
    return a.pre_release.empty() ? 1 : -1;  // a release is newer than its pre-releases
  const std::size_t shared = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < shared; ++i) {
    if (const int order = compare_identifiers(a.pre_release[i], b.pre_release[i]))
      return order;
  }
  // When the shared identifiers are equal, the longer list is newer: "1.0.0-rc.1" comes after
  // "1.0.0-rc".
  if (a.pre_release.size() != b.pre_release.size())
    return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
  return 0;
}

// The search resumes behind the inserted text, so a replacement is never scanned again. An empty
// search text would never finish.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

constexpr std::size_t kNotesScalars = 1200;

// Dot-separated identifiers, each a non-empty run of ASCII letters, digits and "-".
bool are_identifiers(std::string_view text) {
  const auto identifier_character = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  };
  for (const auto identifier : split(text, '.')) {
    if (identifier.empty() || !std::ranges::all_of(identifier, identifier_character))
      return false;
  }
  return true;
}

}  // namespace

// A text that does not parse gives false on either side, so false does not prove that the first
// version is older or equal.
bool is_newer(std::string_view a, std::string_view b) {
  const auto newer = parse(a);
  const auto older = parse(b);
  return newer && older && compare(*newer, *older) > 0;
}

bool is_version_text(std::string_view text) {
  if (text.empty() || text.size() > kVersionTextLimit)
    return false;
  // Only one "v" is taken off, so "vv1.0" fails the digit test below, although the parser alone
  // would accept it.
  std::string_view rest = text.starts_with('v') ? text.substr(1) : text;
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    if (!are_identifiers(rest.substr(plus + 1)))
      return false;
    rest = rest.substr(0, plus);
  }
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    if (!are_identifiers(rest.substr(dash + 1)))
      return false;
    rest = rest.substr(0, dash);
  }
  // The core: what the comparison reads, digits only.
  return std::ranges::all_of(rest, [](char c) { return (c >= '0' && c <= '9') || c == '.'; }) &&
         parse(text).has_value();
}

// List and break tags become line breaks before the remaining tags are removed, or the lines would
// run together. "<li>A</li><li>B</li>" ends as "• A" and "• B" on two lines.
std::string notes_to_text(std::string_view notes) {
  std::string text(notes);
  replace_all(text, "<br>", "\n");
  replace_all(text, "<br/>", "\n");
  replace_all(text, "</li>", "\n");
  replace_all(text, "<li>", "• ");

  std::string untagged;
  untagged.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '<') {
      untagged += text[i];
      continue;
    }
    const auto end = text.find('>', i);
    if (end == std::string::npos)
      break;  // an unclosed tag takes the rest with it
    i = end;
  }

  std::string joined;
  // Each line is trimmed and blank ones are dropped, so the length limit counts only text that is
  // kept.
  for (auto line : split(untagged, '\n')) {
    line = trim(line);
    if (line.empty())
      continue;
    if (!joined.empty())
      joined += '\n';
    joined += line;
  }

  // Count scalar values, so a cut never splits a character.
  std::size_t scalars = 0;
  for (std::size_t at = 0; at < joined.size(); ++scalars) {
    // Reached only while text remains, so notes of exactly 1200 characters are kept whole and the
    // ellipsis appears from 1201 on.
    if (scalars == kNotesScalars)
      return utf8_prefix(joined, kNotesScalars) + "…";
    at += utf8_step(joined, at).length;
  }
  return repair_utf8(joined);
}

}  // namespace vantor
