#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace vantor {

// Compact JSON with members in byte order of their names, as everything the shell
// writes: files it keeps, messages it pushes into pages. Threads: any.
std::string compact_json(const nlohmann::json& value);

}  // namespace vantor
