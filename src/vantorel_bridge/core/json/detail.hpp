// Inside the message reader (core/json/): the steps through a validated
// message's text that the values, their printed form, the readings and the
// Base64 decoder share, the printed form of a double, which the writer
// shares, and the switch between the vector paths and the scalar ones. Not
// for use beyond core/json/ (and its tests).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace vb::detail {

// Which paths the plain-run scan and the Base64 decoder take: the vector
// ones this CPU has, or the scalar ones alone, which a test forces to run them
// on a machine with AVX2. Read at each scan and each decode, one load and one
// predictable branch.
enum class Paths : unsigned char { scalar, sse2, avx2 };
#if defined(__x86_64__)
inline Paths paths = __builtin_cpu_supports("avx2") ? Paths::avx2 : Paths::sse2;
#elif defined(__SSE2__)
inline Paths paths = Paths::sse2;
#else
inline Paths paths = Paths::scalar;
#endif

// Forces the scalar paths while it lives; for tests only (not thread-safe).
class ScalarPathsForTest {
 public:
  ScalarPathsForTest() : _was(std::exchange(paths, Paths::scalar)) {}
  ScalarPathsForTest(const ScalarPathsForTest&) = delete;
  ScalarPathsForTest& operator=(const ScalarPathsForTest&) = delete;
  ~ScalarPathsForTest() { paths = _was; }

 private:
  Paths _was;
};

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

inline const char* skip_blanks(const char* p, const char* end) {
  while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  return p;
}

// The first '"', '\\' or control character at or after `p`, or `end`;
// `high` is set when a byte outside ASCII comes before it.
const char* scan_plain(const char* p, const char* end, bool& high);

// Past the number at `p`, or nullptr when none is there. `whole` tells an
// integer (no fraction, no exponent) from a fraction.
const char* number_end(const char* p, const char* end, bool* whole = nullptr);

// Decodes the escape at `q` (a backslash) of validated text into `out`;
// returns the characters written and moves `q` past the escape.
std::size_t decode_escape(const char*& q, const char* end, char* out);

// Hands the characters of the validated string whose opening quote is just
// before `p` to `sink(const char*, std::size_t)` piece by piece, escapes
// decoded; `sink` returns false to stop early.
template <class Sink>
void decode_string(const char* p, const char* end, Sink&& sink) {
  for (;;) {
    bool high = false;
    const char* q = scan_plain(p, end, high);
    if (q > p && !sink(p, static_cast<std::size_t>(q - p))) return;
    if (*q == '"') return;
    char piece[4];
    std::size_t n = decode_escape(q, end, piece);
    if (!sink(piece, n)) return;
    p = q;
  }
}

// An integer's value when it fits in 64 bits, signed or not.
struct Integer {
  bool fits = false;
  bool is_signed = true;
  std::int64_t i = 0;
  std::uint64_t u = 0;
};
Integer integer_of(std::string_view digits);

// A JSON number as a double: beyond the range an infinity, below it zero,
// as float() reads them.
double double_of(std::string_view text);

// The usual repr of a double: positional for exponents -4..15, else scientific.
std::string float_repr(double v);

}  // namespace vb::detail
