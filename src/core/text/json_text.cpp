#include "core/text/json_text.hpp"

namespace vantor {

std::string compact_json(const nlohmann::json& value) {
  // Objects keep their members in a byte-ordered map, so a plain dump already sorts
  // them. Text that is not valid UTF-8 (a file name from a foreign file system, say)
  // is repaired rather than allowed to throw half-way through a message.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vantor
