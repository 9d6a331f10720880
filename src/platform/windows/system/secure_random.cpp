#include "platform/windows/system/secure_random.hpp"

// windows.h first: the other Windows headers need its types.
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace vantor {
namespace {

// Declared by Microsoft's documentation, in no mingw-w64 header: always returns TRUE.
using ProcessPrngFunction = BOOL(WINAPI*)(PBYTE data, SIZE_T size);

ProcessPrngFunction load_process_prng() {
  // Only System32: a bcryptprimitives.dll beside the program or in the current folder must
  // never be the one that makes our tokens.
  HMODULE module = LoadLibraryExW(L"bcryptprimitives.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr)
    return nullptr;
  // Kept loaded for the life of the process.
  return reinterpret_cast<ProcessPrngFunction>(
      reinterpret_cast<void*>(GetProcAddress(module, "ProcessPrng")));
}

[[noreturn]] void fail(const char* what, long status) {
  std::fprintf(stderr, "secure random generator: %s failed (0x%08lx)\n", what,
               static_cast<unsigned long>(status));
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void SystemRandom::fill(std::span<std::byte> out) {
  static const ProcessPrngFunction process_prng = load_process_prng();
  // Both take 32-bit (BCryptGenRandom) or at least that much at once.
  constexpr std::size_t kChunk = ULONG{1} << 30;
  while (!out.empty()) {
    const std::size_t chunk = std::min(out.size(), kChunk);
    auto* data = reinterpret_cast<PUCHAR>(out.data());
    if (process_prng != nullptr) {
      if (!process_prng(data, chunk))
        fail("ProcessPrng", 0);
    } else {
      const NTSTATUS status = BCryptGenRandom(nullptr, data, static_cast<ULONG>(chunk),
                                              BCRYPT_USE_SYSTEM_PREFERRED_RNG);
      if (!BCRYPT_SUCCESS(status))
        fail("BCryptGenRandom", status);
    }
    out = out.subspan(chunk);
  }
}

}  // namespace vantor
