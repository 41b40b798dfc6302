#include "vantorel_bridge/platform.hpp"

#include <cerrno>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#include <bcrypt.h>
#elif defined(__APPLE__)
#include <sys/random.h>
#include <unistd.h>
#else
#include <sys/random.h>
#endif

namespace vb {

void secure_random(unsigned char* out, std::size_t size) {
#if defined(_WIN32)
  if (BCryptGenRandom(nullptr, out, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
    throw std::system_error(std::make_error_code(std::errc::io_error), "BCryptGenRandom");
#elif defined(__APPLE__)
  for (std::size_t done = 0; done < size;) {
    std::size_t n = size - done < 256 ? size - done : 256;  // getentropy's limit
    if (getentropy(out + done, n) != 0) throw std::system_error(errno, std::generic_category(), "getentropy");
    done += n;
  }
#else
  for (std::size_t done = 0; done < size;) {
    ssize_t n = getrandom(out + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    done += static_cast<std::size_t>(n);
  }
#endif
}

}  // namespace vb
