#include "vantorel_bridge/platform.hpp"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#include <bcrypt.h>
#elif defined(__APPLE__)
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/syslimits.h>
#include <unistd.h>
#else
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <new>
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

#if defined(_WIN32)
// Sockets are handles, not descriptors from a small table.
std::size_t raise_descriptor_limit() { return SIZE_MAX; }
#else
std::size_t raise_descriptor_limit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return SIZE_MAX;
  rlim_t want = r.rlim_max;
#if defined(__APPLE__)
  // macOS refuses a soft limit above OPEN_MAX, whatever the hard limit says.
  if (want > OPEN_MAX) want = OPEN_MAX;
#endif
  if (r.rlim_cur < want) {
    rlimit raised = r;
    raised.rlim_cur = want;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
  }
  return r.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<std::size_t>(r.rlim_cur);
}
#endif

void add_stop_signals(boost::asio::signal_set& signals) {
  signals.add(SIGINT);
  signals.add(SIGTERM);
#if !defined(_WIN32)
  signals.add(SIGHUP);
#endif
}

#if defined(__linux__)
void advise_huge_pages(void* p, std::size_t size) {
  constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{2} << 20;
  auto begin = (reinterpret_cast<std::uintptr_t>(p) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  auto end = (reinterpret_cast<std::uintptr_t>(p) + size) & ~(HUGE_PAGE - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}
#else
void advise_huge_pages(void*, std::size_t) {}
#endif

}  // namespace vb

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VB_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VB_SANITIZED 1
#endif
#endif

// Sanitizers bring their own allocator, which must see every new and delete.
#if defined(__linux__) && !defined(VB_SANITIZED)
namespace {

void* allocate(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  if (size >= vb::HUGE_ALLOCATION) vb::advise_huge_pages(p, size);
  return p;
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif
