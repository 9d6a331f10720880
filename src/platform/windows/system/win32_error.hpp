#pragma once

#include <system_error>

namespace vantor {

// A Windows error code as the core understands errors: the codes that have a standard
// meaning (not found, access denied, exists, disk full, ...) become std::errc values, so
// the core's comparisons and its error words ("ENOENT", "EACCES", "EEXIST") hold on
// Windows too; any other code keeps its Windows number in the system category. Mapped
// explicitly because this standard library's system category does not map Windows codes.
// Threads: any; pure functions.
std::error_code error_from_win32(unsigned long code);
// The calling thread's GetLastError(), mapped as above.
std::error_code last_win32_error();

}  // namespace vantor
