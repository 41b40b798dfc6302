#include "vantorel_bridge/core/json/detail.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <cmath>
#include <optional>

namespace vb::detail {

namespace {

// Shortest round-trip digits and decimal exponent of a finite, non-zero double.
void shortest_digits(double v, std::string& digits, int& exp10) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);  // d.ddde±XX
  auto e = sci.find('e');
  digits.clear();
  for (char c : sci.substr(0, e))
    if (c >= '0' && c <= '9') digits += c;
  exp10 = std::stoi(std::string(sci.substr(e + 1)));
}

unsigned hex4(const char* p) {
  unsigned v = 0;
  for (int k = 0; k < 4; ++k) {
    char c = p[k];
    v = v * 16 + static_cast<unsigned>(is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

const char* digits_end(const char* p, const char* end) {
  while (p < end && is_digit(*p)) ++p;
  return p;
}

// Appends code point `cp` in UTF-8; a lone surrogate gets the three-byte
// form that the writer's decoder reads back as the same code point.
std::size_t utf8_encode(char32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

#if defined(__x86_64__)
// plain_run_end 64 bytes at a time (two loads per test keep up with memory);
// stops at the block that holds the end.
__attribute__((target("avx2"))) const char* plain_run_end_avx2(const char* p, const char* end, bool& high) {
  const __m256i quote = _mm256_set1_epi8('"'), backslash = _mm256_set1_epi8('\\'), control = _mm256_set1_epi8(0x1F);
  __m256i seen = _mm256_setzero_si256();
  for (; end - p >= 64; p += 64) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    __m256i hit = _mm256_or_si256(
        _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(a, quote), _mm256_cmpeq_epi8(a, backslash)),
                        _mm256_cmpeq_epi8(_mm256_min_epu8(a, control), a)),
        _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(b, quote), _mm256_cmpeq_epi8(b, backslash)),
                        _mm256_cmpeq_epi8(_mm256_min_epu8(b, control), b)));
    if (!_mm256_testz_si256(hit, hit)) break;
    seen = _mm256_or_si256(seen, _mm256_or_si256(a, b));
  }
  high = high || _mm256_movemask_epi8(seen) != 0;
  return p;
}
#endif

}  // namespace

const char* scan_plain(const char* p, const char* end, bool& high) {
  [[maybe_unused]] const Paths taken = paths;
#if defined(__x86_64__)
  if (taken == Paths::avx2 && end - p >= 64) p = plain_run_end_avx2(p, end, high);
#endif
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), control = _mm_set1_epi8(0x1F);
  for (; taken != Paths::scalar && end - p >= 16; p += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                               _mm_cmpeq_epi8(_mm_min_epu8(x, control), x));
    if (auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit))) {
      high = high || (static_cast<unsigned>(_mm_movemask_epi8(x)) & (mask ^ (mask - 1))) != 0;
      return p + std::countr_zero(mask);
    }
    high = high || _mm_movemask_epi8(x) != 0;
  }
#endif
  for (; p < end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20; ++p)
    high = high || static_cast<unsigned char>(*p) >= 0x80;
  return p;
}

const char* number_end(const char* p, const char* end, bool* whole) {
  if (p < end && *p == '-') ++p;
  if (p == end || !is_digit(*p)) return nullptr;
  p = *p == '0' ? p + 1 : digits_end(p, end);
  bool integer = true;
  if (p < end && *p == '.') {
    if (++p == end || !is_digit(*p)) return nullptr;
    p = digits_end(p, end);
    integer = false;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    if (++p < end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !is_digit(*p)) return nullptr;
    p = digits_end(p, end);
    integer = false;
  }
  if (whole) *whole = integer;
  return p;
}

std::size_t decode_escape(const char*& q, const char* end, char* out) {
  char letter = q[1];
  q += 2;
  switch (letter) {
    case 'b': out[0] = '\b'; return 1;
    case 'f': out[0] = '\f'; return 1;
    case 'n': out[0] = '\n'; return 1;
    case 'r': out[0] = '\r'; return 1;
    case 't': out[0] = '\t'; return 1;
    case 'u': {
      char32_t cp = hex4(q);
      q += 4;
      if (cp >= 0xD800 && cp < 0xDC00 && end - q >= 6 && q[0] == '\\' && q[1] == 'u') {
        char32_t low = hex4(q + 2);
        if (low >= 0xDC00 && low < 0xE000) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          q += 6;
        }
      }
      return utf8_encode(cp, out);
    }
    default: out[0] = letter; return 1;  // '"', '\\' or '/'
  }
}

Integer integer_of(std::string_view digits) {
  Integer n;
  const char* e = digits.data() + digits.size();
  if (auto r = std::from_chars(digits.data(), e, n.i); r.ec == std::errc()) {
    n.fits = true;
  } else if (digits[0] != '-' && std::from_chars(digits.data(), e, n.u).ec == std::errc()) {
    n.fits = true;
    n.is_signed = false;
  }
  return n;
}

namespace {

// Whether a decimal number's magnitude is at least 1: its first significant
// digit stands before the point once the exponent has moved it. For a number
// that no double holds this tells an overflow from an underflow, without a
// copy of a text that may be as large as its message.
bool at_least_one(std::string_view text) {
  std::size_t i = text[0] == '-' ? 1 : 0, n = text.size();
  // Position of the first nonzero digit relative to the point: 0 for the
  // units digit, -1 for the tenths.
  std::optional<std::int64_t> first;
  std::int64_t int_digits = 0;
  for (; i < n && is_digit(text[i]); ++i, ++int_digits)
    if (!first && text[i] != '0') first = -int_digits;  // fixed up below
  if (first) *first += int_digits - 1;
  if (i < n && text[i] == '.')
    for (std::int64_t k = 1; ++i < n && is_digit(text[i]); ++k)
      if (!first && text[i] != '0') first = -k;
  if (!first) return false;  // all zeros
  std::int64_t exp = 0;
  bool exp_neg = false;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) exp_neg = text[i++] == '-';
    constexpr std::int64_t CAP = std::int64_t{1} << 62;  // far beyond any double
    for (; i < n && is_digit(text[i]); ++i) exp = exp > CAP / 10 ? CAP : std::min(CAP, exp * 10 + (text[i] - '0'));
  }
  return *first + (exp_neg ? -exp : exp) >= 0;
}

}  // namespace

double double_of(std::string_view text) {
  double out = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow gives an infinity and underflow zero, as float() does.
    bool neg = text[0] == '-';
    out = at_least_one(text) ? HUGE_VAL : 0.0;
    if (neg) out = -out;
  }
  return out;
}

std::string float_repr(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::string out = std::signbit(v) ? "-" : "";
  if (v == 0) return out + "0.0";
  std::string d;
  int e;
  shortest_digits(std::fabs(v), d, e);
  int n = static_cast<int>(d.size());
  if (e >= -4 && e < 16) {
    if (e < 0) {
      out += "0." + std::string(-e - 1, '0') + d;
    } else if (e + 1 >= n) {
      out += d + std::string(e + 1 - n, '0') + ".0";
    } else {
      out += d.substr(0, e + 1) + "." + d.substr(e + 1);
    }
    return out;
  }
  out += d[0];
  if (n > 1) {
    out += '.';
    out.append(d, 1);
  }
  out += fmt::format("e{}{:02d}", e < 0 ? '-' : '+', std::abs(e));
  return out;
}

}  // namespace vb::detail
