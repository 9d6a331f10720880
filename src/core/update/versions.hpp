#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantor {

// True when version text `a` is newer than `b` (semantic versions, loosely written: a
// leading "v", white space, build information and missing minor or patch parts are
// accepted). An unparsable text is newer than nothing, and nothing is newer than it.
bool is_newer(std::string_view a, std::string_view b);

// The longest version text a release may name.
inline constexpr std::size_t kVersionTextLimit = 64;

// True for a version as a release may name it: an optional leading "v", one to three
// numeric core parts, then optional pre-release ("-") and build ("+") identifiers of ASCII
// letters, digits and "-", none empty; at most 64 characters in all. The offered version
// becomes a folder name, a log value and a page's text, so nothing else may reach them:
// no separators, no white space, no line breaks.
bool is_version_text(std::string_view text);

// Release notes (plain text or simple HTML) as the plain lines a page shows: list items
// become "• " lines, tags go, blank lines go, at most 1200 characters and then "…".
std::string notes_to_text(std::string_view notes);

}  // namespace vantor
