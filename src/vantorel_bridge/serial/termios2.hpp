// The Linux kernel's termios2, which carries the line speed as a plain number
// rather than a B* code, so that a port can run at any bit rate (250000,
// 31250, ...). Its own header, <asm/termbits.h>, cannot be included beside
// glibc's <termios.h> (both define struct termios), hence the copy here.
#pragma once
#include <sys/ioctl.h>
#include <termios.h>

namespace vb {

// Named as in the kernel: TCGETS2 and TCSETS2 expand to `struct termios2`.
struct termios2 {
  tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
  cc_t c_line;
  cc_t c_cc[19];
  speed_t c_ispeed, c_ospeed;
};

// The speed code (in CBAUD) for "the rate is in c_ispeed and c_ospeed";
// glibc 2.36 does not define it.
inline constexpr tcflag_t BOTHER = 0010000;

// Both return false with errno set when the ioctl fails. On a pty's master
// they read and set its slave's settings.
inline bool get_termios2(int fd, termios2& t) { return ::ioctl(fd, TCGETS2, &t) == 0; }
inline bool set_termios2(int fd, const termios2& t) { return ::ioctl(fd, TCSETS2, &t) == 0; }

}  // namespace vb
