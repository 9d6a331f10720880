#pragma once

#include <string>
#include <string_view>

namespace vantor {

// True when version text `a` is newer than `b` (semantic versions, loosely written: a
// leading "v", white space, build information and missing minor or patch parts are
// accepted). An unparsable text is newer than nothing, and nothing is newer than it.
bool is_newer(std::string_view a, std::string_view b);

// Release notes (plain text or simple HTML) as the plain lines a page shows: list items
// become "• " lines, tags go, blank lines go, at most 1200 characters and then "…".
std::string notes_to_text(std::string_view notes);

}  // namespace vantor
