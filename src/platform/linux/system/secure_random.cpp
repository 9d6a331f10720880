#include "platform/linux/system/secure_random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace vantor::linux_edition {

void KernelRandom::fill(std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t got = getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR)
        continue;
      // Tokens guard the user's files; never fall back to a weaker source.
      std::perror("getrandom");
      std::abort();
    }
    done += static_cast<std::size_t>(got);
  }
}

}  // namespace vantor::linux_edition
