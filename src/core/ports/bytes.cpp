/*
 * Writes the bytes through the output file, whose type bytes.hpp only declares.
 */
#include "core/ports/bytes.hpp"

#include "core/ports/file_system.hpp"

namespace vantor {

std::error_code Bytes::write_into(OutputFile& out) const {
  return out.write_all(*this);
}

}  // namespace vantor
