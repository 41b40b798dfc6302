#include "vantorel_bridge/core/protocol.hpp"

#include "vantorel_bridge/core/errors.hpp"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

namespace vb {
namespace {

constexpr char HEX[] = "0123456789abcdef";
constexpr std::string_view OUT_OF_RANGE = "integer out of range: ";

// Decodes one UTF-8 sequence at s[i]; returns U+FFFD for a broken one.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? c : c & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  i += len;
  return cp;
}

void append_u_escape(std::string& out, unsigned v) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(v >> shift) & 0xF];
}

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

// The usual repr of a double: positional for exponents -4..15, else scientific.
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

char repr_quote(bool has_single, bool has_double) { return has_single && !has_double ? '"' : '\''; }

// The characters of a string between quotes `q`, escaped as repr does.
void append_quoted_body(std::string& out, std::string_view s, char q) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (ch == q || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += ch;
    }
  }
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view strip(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

enum class Decimal { ok, invalid, out_of_range };

// [+-]digits, nothing else.
Decimal parse_decimal_integer(std::string_view s, std::int64_t& out) {
  if (s.empty()) return Decimal::invalid;
  std::size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return Decimal::invalid;
  for (std::size_t k = i; k < s.size(); ++k)
    if (!is_digit(s[k])) return Decimal::invalid;
  if (s[0] == '+') s.remove_prefix(1);
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  if (r.ec == std::errc::result_out_of_range) return Decimal::out_of_range;
  return r.ec == std::errc() && r.ptr == s.data() + s.size() ? Decimal::ok : Decimal::invalid;
}

// [+-](digits[.digits]|.digits)([eE][+-]digits)
bool parse_decimal_number(std::string_view s, double& out) {
  std::size_t i = 0, n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < n && is_digit(s[i])) ++i, ++int_digits;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && is_digit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < n && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  if (i != n) return false;
  if (s[0] == '+') s.remove_prefix(1);
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow gives an infinity and underflow zero, as float() does.
    bool neg = s[0] == '-';
    out = std::strtod(std::string(s).c_str(), nullptr);
    if (std::isnan(out)) out = neg ? -0.0 : 0.0;
    return true;
  }
  return r.ec == std::errc();
}


// ---- JSON text ----
//
// A request is read where it lies in its message: the whole text is validated
// once (RFC 8259), and the few members a handler asks for are then found by
// walking the validated text again. simdjson's parsers need far more than
// the text itself for some shapes (stage 1 indexes 4 bytes per structural
// character, 380 MB for 95 MiB of "0,0,0"; the DOM adds 8 bytes per value
// and stops at 1024 levels of nesting) and refuse integers beyond 64 bits
// and lone surrogate escapes, which are JSON. The validator below needs one
// bit per level of nesting and nothing else; simdjson checks the UTF-8 of
// the strings that hold bytes outside ASCII.

bool is_json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

const char* skip_blanks(const char* p, const char* end) {
  while (p < end && is_json_blank(*p)) ++p;
  return p;
}

bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

unsigned hex4(const char* p) {
  unsigned v = 0;
  for (int k = 0; k < 4; ++k) {
    char c = p[k];
    v = v * 16 + static_cast<unsigned>(is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

#if defined(__x86_64__)
const bool HAVE_AVX2 = __builtin_cpu_supports("avx2");

// plain_run_end 64 bytes at a time (two loads per test keep up with memory);
// stops at the block that holds the end.
__attribute__((target("avx2"))) const char* plain_run_end_avx2(const char* p, const char* end, bool& high) {
  const __m256i quote = _mm256_set1_epi8('"'), backslash = _mm256_set1_epi8('\\'),
                control = _mm256_set1_epi8(0x1F);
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

// The first '"', '\\' or control character at or after `p`, or `end`;
// `high` is set when a byte outside ASCII comes before it.
const char* scan_plain(const char* p, const char* end, bool& high) {
#if defined(__x86_64__)
  if (HAVE_AVX2 && end - p >= 64) p = plain_run_end_avx2(p, end, high);
#endif
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), control = _mm_set1_epi8(0x1F);
  for (; end - p >= 16; p += 16) {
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

// Which blocks of a message hold nothing but plain ASCII string characters,
// found while the message arrived (cache-hot, between two reads): the
// validation then skips them instead of reading a job's Base64 once more.
struct PlainBlocks {
  static constexpr std::size_t SIZE = 64 * 1024;
  const char* base = nullptr;
  const std::vector<bool>* plain = nullptr;
};

const char* plain_run_end(const char* p, const char* end, bool& high, const PlainBlocks* blocks = nullptr) {
  if (!blocks) return scan_plain(p, end, high);
  for (;;) {
    auto b = static_cast<std::size_t>(p - blocks->base) / PlainBlocks::SIZE;
    if (b >= blocks->plain->size()) return scan_plain(p, end, high);
    const char* block_end = std::min(blocks->base + (b + 1) * PlainBlocks::SIZE, end);
    if (!(*blocks->plain)[b]) {
      p = scan_plain(p, block_end, high);
      if (p < block_end) return p;
    }
    p = block_end;
    if (p == end) return p;
  }
}

// Past the closing quote of the string whose opening quote is just before
// `p`, or nullptr when no valid string follows. Its UTF-8 is checked only
// when it holds bytes outside ASCII: nowhere else can they be valid.
const char* string_end(const char* p, const char* end, const PlainBlocks* blocks = nullptr) {
  const char* begin = p;
  bool high = false;
  for (;;) {
    p = plain_run_end(p, end, high, blocks);
    if (p == end) return nullptr;
    if (*p == '"') break;
    if (*p != '\\' || ++p == end) return nullptr;
    switch (*p) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        ++p;
        break;
      case 'u':
        if (end - p < 5 || !is_hex(p[1]) || !is_hex(p[2]) || !is_hex(p[3]) || !is_hex(p[4])) return nullptr;
        p += 5;
        break;
      default:
        return nullptr;
    }
  }
  if (high && !simdjson::validate_utf8(begin, static_cast<std::size_t>(p - begin))) return nullptr;
  return p + 1;
}

const char* digits_end(const char* p, const char* end) {
  while (p < end && is_digit(*p)) ++p;
  return p;
}

// Past the number at `p`, or nullptr when none is there. `whole` tells an
// integer (no fraction, no exponent) from a fraction.
const char* number_end(const char* p, const char* end, bool* whole = nullptr) {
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

const char* literal_end(const char* p, const char* end) {
  for (std::string_view word : {"true", "false", "null"})
    if (static_cast<std::size_t>(end - p) >= word.size() && std::memcmp(p, word.data(), word.size()) == 0)
      return p + word.size();
  return nullptr;
}

// Past a scalar value at `p`, or nullptr when none is there.
const char* scalar_end(const char* p, const char* end, const PlainBlocks* blocks = nullptr) {
  if (*p == '"') return string_end(p + 1, end, blocks);
  if (*p == '-' || is_digit(*p)) return number_end(p, end);
  return literal_end(p, end);
}

// Past `"key":` at `p`, or nullptr.
const char* key_end(const char* p, const char* end, const PlainBlocks* blocks) {
  if (p == end || *p != '"' || !(p = string_end(p + 1, end, blocks))) return nullptr;
  p = skip_blanks(p, end);
  return p < end && *p == ':' ? p + 1 : nullptr;
}

// Whether [p, end) is one JSON value with blanks around it, at any depth:
// the open containers are kept one bit each (object or array).
bool valid_json(const char* p, const char* end, const PlainBlocks* blocks) {
  std::vector<std::uint64_t> objects;
  std::size_t depth = 0;
  for (;;) {
    // A value.
    p = skip_blanks(p, end);
    if (p == end) return false;
    if (*p == '{' || *p == '[') {
      bool object = *p == '{';
      p = skip_blanks(p + 1, end);
      if (p < end && *p == (object ? '}' : ']')) {
        ++p;
      } else {
        if (depth / 64 == objects.size()) objects.push_back(0);
        auto bit = std::uint64_t{1} << (depth % 64);
        auto& word = objects[depth / 64];
        word = object ? word | bit : word & ~bit;
        ++depth;
        if (object && !(p = key_end(p, end, blocks))) return false;
        continue;
      }
    } else if (!(p = scalar_end(p, end, blocks))) {
      return false;
    }
    // What follows a value: the ends of containers, then the next item.
    for (;;) {
      p = skip_blanks(p, end);
      if (depth == 0) return p == end;
      if (p == end) return false;
      bool object = (objects[(depth - 1) / 64] >> ((depth - 1) % 64)) & 1;
      if (*p == (object ? '}' : ']')) {
        ++p;
        --depth;
        continue;
      }
      if (*p != ',') return false;
      ++p;
      if (object && !(p = key_end(skip_blanks(p, end), end, blocks))) return false;
      break;
    }
  }
}

// Past the value at `p` in validated text.
const char* value_end(const char* p, const char* end) {
  if (*p != '{' && *p != '[') return scalar_end(p, end);
  std::size_t depth = 0;
  for (;;) {
    switch (*p) {
      case '"': p = string_end(p + 1, end); continue;
      case '{': case '[': ++depth; break;
      case '}': case ']':
        if (--depth == 0) return p + 1;
        break;
      default: break;
    }
    ++p;
  }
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

// Decodes the escape at `q` (a backslash) of validated text into `out`;
// returns the characters written and moves `q` past the escape.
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

// Hands the characters of the validated string whose opening quote is just
// before `p` to `sink(const char*, std::size_t)` piece by piece, escapes
// decoded; `sink` returns false to stop early.
template <class Sink>
void decode_string(const char* p, const char* end, Sink&& sink) {
  for (;;) {
    bool high = false;
    const char* q = plain_run_end(p, end, high);
    if (q > p && !sink(p, static_cast<std::size_t>(q - p))) return;
    if (*q == '"') return;
    char piece[4];
    std::size_t n = decode_escape(q, end, piece);
    if (!sink(piece, n)) return;
    p = q;
  }
}

bool string_equals(const char* p, const char* end, std::string_view want) {
  bool same = true;
  std::size_t at = 0;
  decode_string(p, end, [&](const char* s, std::size_t n) {
    same = n <= want.size() - at && std::memcmp(s, want.data() + at, n) == 0;
    at += n;
    return same;
  });
  return same && at == want.size();
}

// Calls `f(key, value)` for each member of the validated object at `p`,
// `key` just past its opening quote, until `f` returns true.
template <class F>
void each_member(const char* p, const char* end, F&& f) {
  p = skip_blanks(p + 1, end);
  if (*p == '}') return;
  for (;;) {
    const char* key = p + 1;
    p = skip_blanks(skip_blanks(string_end(key, end), end) + 1, end);
    if (f(key, p)) return;
    p = skip_blanks(value_end(p, end), end);
    if (*p == '}') return;
    p = skip_blanks(p + 1, end);
  }
}

// An integer's value when it fits in 64 bits, signed or not.
struct Integer {
  bool fits = false;
  bool is_signed = true;
  std::int64_t i = 0;
  std::uint64_t u = 0;
};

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

// A JSON number as a double: beyond the range an infinity, below it zero,
// as float() reads them.
double double_of(std::string_view text) {
  double out = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  if (r.ec == std::errc::result_out_of_range) {
    out = std::strtod(std::string(text).c_str(), nullptr);
    if (std::isnan(out)) out = text[0] == '-' ? -0.0 : 0.0;
  }
  return out;
}

std::string integer_repr(std::string_view digits) {
  auto n = integer_of(digits);
  return n.is_signed ? std::to_string(n.i) : std::to_string(n.u);
}

std::string_view type_name(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::string: return "a string";
    case Value::Kind::integer: return "an integer";
    case Value::Kind::fraction: return "a number";
    case Value::Kind::boolean: return "a boolean";
    case Value::Kind::null: return "None";
    case Value::Kind::array: return "an array";
    case Value::Kind::object: return "an object";
  }
  return "a value";
}

bool is_true(const Value& v) { return v.json()[0] == 't'; }

// A number that is zero, "-0" and "0.0e5" included.
bool is_zero(const Value& v) { return double_of(v.json()) == 0.0; }

// ---- Base64 tables ----

constexpr std::uint32_t BAD = 0x01000000;  // not a data character

struct Base64Tables {
  std::array<std::uint8_t, 256> value{};  // 0..63 data, 64 skip, 65 pad, 66 non-ASCII
  std::array<std::uint32_t, 256> d0{}, d1{}, d2{}, d3{};
  constexpr Base64Tables() {
    constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int c = 0; c < 256; ++c) {
      value[c] = c >= 0x80 ? 66 : 64;
      d0[c] = d1[c] = d2[c] = d3[c] = BAD;
    }
    value['='] = 65;
    for (std::uint32_t i = 0; i < 64; ++i) {
      auto c = static_cast<unsigned char>(alphabet[i]);
      value[c] = static_cast<std::uint8_t>(i);
      d0[c] = i << 18;
      d1[c] = i << 12;
      d2[c] = i << 6;
      d3[c] = i;
    }
  }
};
constexpr Base64Tables B64{};

#if defined(__x86_64__)
// Decodes whole blocks of 32 data characters into 24 bytes with AVX2 (the
// nibble-lookup method of Mula and Lemire), stopping before the first block
// that holds anything else. Returns the characters consumed; writes up to 8
// bytes past the last block's output, which the caller leaves room for.
__attribute__((target("avx2"))) std::size_t base64_decode_avx2(const unsigned char* s, std::size_t n,
                                                                 std::uint8_t* o) {
  const __m256i lut_lo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                          0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                          0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lut_hi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lut_roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4,
                                            -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i mask_2f = _mm256_set1_epi8(0x2f);
  const __m256i pack_shuffle = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6,
                                                5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i pack_lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, -1, -1);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32, o += 24) {
    __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(in, 4), mask_2f);
    __m256i lo = _mm256_shuffle_epi8(lut_lo, _mm256_and_si256(in, mask_2f));
    __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
    if (!_mm256_testz_si256(lo, hi)) break;  // a character outside the alphabet
    __m256i eq_2f = _mm256_cmpeq_epi8(in, mask_2f);
    __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(eq_2f, hi_nibbles));
    __m256i values = _mm256_add_epi8(in, roll);
    __m256i merged = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    __m256i packed = _mm256_madd_epi16(merged, _mm256_set1_epi32(0x00011000));
    packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(packed, pack_shuffle), pack_lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), packed);
  }
  return i;
}
#endif


// Standard Base64 fed piece by piece, characters outside the alphabet
// skipped. The output never overtakes the input: it may be written over text
// already fed, so a message can be decoded in place.
class Base64Decoder {
 public:
  // `out` has room for 3 bytes per 4 characters fed, plus 11.
  explicit Base64Decoder(std::uint8_t* out) : _o(out) {}

  void feed(const unsigned char* s, std::size_t n) {
    for (std::size_t i = 0; (i = _fast(s, n, i)) < n;) _step(s[i++]);
  }

  // Feeds the characters of the validated JSON string whose opening quote is
  // just before `p`, escapes decoded, in one pass: the fast paths stop at its
  // closing quote or a backslash as at any character outside the alphabet.
  void feed_json_string(const char* p, const char* end) {
    const auto* s = reinterpret_cast<const unsigned char*>(p);
    const auto n = static_cast<std::size_t>(end - p);
    for (std::size_t i = 0;;) {
      i = _fast(s, n, i);
      if (s[i] == '"') return;
      if (s[i] != '\\') {
        _step(s[i++]);
        continue;
      }
      const char* q = p + i;
      char piece[4];
      std::size_t len = decode_escape(q, end, piece);
      for (std::size_t k = 0; k < len; ++k) _step(static_cast<unsigned char>(piece[k]));
      i = static_cast<std::size_t>(q - p);
    }
  }

  // Where the output ends; fails when the last group is incomplete.
  std::uint8_t* finish() const {
    if (_have || _pads) throw Error(_have == 1 && !_pads ? "Invalid base64-encoded string" : "Incorrect padding");
    return _o;
  }

 private:
  // One character, the slow way.
  void _step(unsigned char c) {
    std::uint8_t v = B64.value[c];
    if (v == 66) throw Error("string argument should contain only ASCII characters");
    if (v == 64) return;
    if (v == 65) {
      // Padding completes a group of two or three characters; stray '=' are ignored.
      if (_have >= 2 && _have + (++_pads) == 4) {
        if (_have == 2) {
          *_o++ = static_cast<std::uint8_t>(_acc >> 4);
        } else {
          *_o++ = static_cast<std::uint8_t>(_acc >> 10);
          *_o++ = static_cast<std::uint8_t>(_acc >> 2);
        }
        _acc = 0;
        _have = _pads = 0;
      }
      return;
    }
    if (_pads) throw Error("Incorrect padding");
    _acc = (_acc << 6) | v;
    if (++_have == 4) {
      _o[0] = static_cast<std::uint8_t>(_acc >> 16);
      _o[1] = static_cast<std::uint8_t>(_acc >> 8);
      _o[2] = static_cast<std::uint8_t>(_acc);
      _o += 3;
      _acc = 0;
      _have = 0;
    }
  }

  // Data characters from s[i] on a group boundary: in vector blocks, then
  // two groups at a time (every load before the one store, so nothing is
  // reloaded), then one. Returns where they end.
  std::size_t _fast(const unsigned char* s, std::size_t n, std::size_t i) {
    if (_have || _pads) return i;
    std::uint8_t* o = _o;
#if defined(__x86_64__)
    if (HAVE_AVX2) {
      std::size_t used = base64_decode_avx2(s + i, n - i, o);
      i += used;
      o += used / 4 * 3;
    }
#endif
    while (i + 8 <= n) {
      const unsigned char* p = s + i;
      std::uint32_t a = B64.d0[p[0]] | B64.d1[p[1]] | B64.d2[p[2]] | B64.d3[p[3]];
      std::uint32_t b = B64.d0[p[4]] | B64.d1[p[5]] | B64.d2[p[6]] | B64.d3[p[7]];
      if ((a | b) & BAD) break;
      const std::uint8_t six[6] = {static_cast<std::uint8_t>(a >> 16), static_cast<std::uint8_t>(a >> 8),
                                   static_cast<std::uint8_t>(a),       static_cast<std::uint8_t>(b >> 16),
                                   static_cast<std::uint8_t>(b >> 8),  static_cast<std::uint8_t>(b)};
      std::memcpy(o, six, 6);
      o += 6;
      i += 8;
    }
    while (i + 4 <= n) {
      std::uint32_t x = B64.d0[s[i]] | B64.d1[s[i + 1]] | B64.d2[s[i + 2]] | B64.d3[s[i + 3]];
      if (x & BAD) break;
      o[0] = static_cast<std::uint8_t>(x >> 16);
      o[1] = static_cast<std::uint8_t>(x >> 8);
      o[2] = static_cast<std::uint8_t>(x);
      o += 3;
      i += 4;
    }
    _o = o;
    return i;
  }

  std::uint8_t* _o;
  std::uint32_t _acc = 0;  // data characters of the group being gathered
  int _have = 0;           // how many of them
  int _pads = 0;           // '=' seen at the end of that group
};

// Decodes the validated JSON string whose opening quote is just before `p`
// into `out`; returns the output's end.
std::uint8_t* decode_base64_string(const char* p, const char* end, std::uint8_t* out) {
  Base64Decoder decoder(out);
  decoder.feed_json_string(p, end);
  return decoder.finish();
}

// A failure's text: `head`, then `tail`, built in one string that the
// failure then takes over (fmt::format would copy a huge tail twice more).
std::string failure_showing(std::string_view head, std::string_view tail) {
  std::string text;
  text.reserve(head.size() + tail.size());
  text.append(head).append(tail);
  return text;
}

// A failure's text: `head`, then the printed form of the string `v`, made
// from its message. Reserved for the form of a string without escapes, its
// JSON text as it is.
std::string failure_showing(std::string_view head, const Value& v) {
  std::string text;
  text.reserve(head.size() + v.json().size());
  text.append(head);
  PrintedForm(v).next(text, std::string::npos);
  return text;
}

void require_string(const Value& v, std::string_view what) {
  if (!v.is_string()) throw Error(fmt::format("expected {}, got {}", what, type_name(v)));
}

}  // namespace

// ---- Writing ----

std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  append_json_escaped(out, text);
  out += '"';
  return out;
}

void append_json_escaped(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      // Copy the run of plain characters in one go.
      std::size_t j = i + 1;
      while (j < text.size()) {
        auto d = static_cast<unsigned char>(text[j]);
        if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\') break;
        ++j;
      }
      out.append(text.data() + i, j - i);
      i = j;
      continue;
    }
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default: append_u_escape(out, c);
      }
      continue;
    }
    char32_t cp = next_code_point(text, i);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      append_u_escape(out, 0xD800 + (cp >> 10));
      append_u_escape(out, 0xDC00 + (cp & 0x3FF));
    } else {
      append_u_escape(out, cp);
    }
  }
}

std::size_t whole_characters(std::string_view text, std::size_t n) {
  if (n >= text.size()) return text.size();
  // A sequence is at most four bytes long: a longer run of continuation
  // bytes is no character, and is cut anywhere.
  for (std::size_t back = 0; back < 3 && n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80; ++back) --n;
  return n;
}

std::string json_number(double value) {
  if (!std::isfinite(value)) return "null";
  return float_repr(value);
}

JsonObject::JsonObject() : _buf("{") {}

void JsonObject::_key(std::string_view key) {
  if (!_empty) _buf += ", ";
  _empty = false;
  _buf += json_string(key);
  _buf += ": ";
}

JsonObject& JsonObject::text(std::string_view key, std::string_view value) {
  _key(key);
  _buf += json_string(value);
  return *this;
}

JsonObject& JsonObject::integer(std::string_view key, std::int64_t value) {
  _key(key);
  _buf += std::to_string(value);
  return *this;
}

JsonObject& JsonObject::number(std::string_view key, double value) {
  _key(key);
  _buf += json_number(value);
  return *this;
}

JsonObject& JsonObject::raw(std::string_view key, std::string_view json) {
  _key(key);
  _buf += json;
  return *this;
}

std::string JsonObject::str() const { return _buf + "}"; }

JsonObject message(std::string_view type) { return std::move(JsonObject().text("type", type)); }

std::string json_array(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out + "]";
}

// ---- Reading ----

Message::Message(std::string_view text) {
  auto room = prepare(text.size());
  if (!text.empty()) std::memcpy(room.data(), text.data(), text.size());
  commit(text.size());
}

std::span<char> Message::prepare(std::size_t n) {
  if (_capacity - _size < n) {
    std::size_t want = std::max(_capacity * 2, _size + n);
    void* p = std::realloc(_data, want);
    if (!p) throw std::bad_alloc();
    _data = static_cast<char*>(p);
    _capacity = want;
  }
  return {_data + _size, _capacity - _size};
}

void Message::commit(std::size_t n) {
  _size += n;
  for (std::size_t done = _plain.size() * PlainBlocks::SIZE; done + PlainBlocks::SIZE <= _size;
       done += PlainBlocks::SIZE) {
    bool high = false;
    const char* block = _data + done;
    _plain.push_back(scan_plain(block, block + PlainBlocks::SIZE, high) == block + PlainBlocks::SIZE && !high);
  }
}

void Message::reset() {
  std::free(std::exchange(_data, nullptr));
  _size = _capacity = 0;
  _plain.clear();
}

std::optional<Value> Message::parse() {
  const char* end = _data + _size;
  PlainBlocks blocks{_data, &_plain};
  if (_size == 0 || !valid_json(_data, end, &blocks)) return std::nullopt;
  return Value(skip_blanks(_data, end), end, this);
}

Buffer Message::release(std::size_t size) {
  if (size == 0) {
    reset();
    return {};
  }
  // Shrinking gives the rest of a large block back to the system at once.
  void* p = std::realloc(_data, size);
  Buffer out(p ? p : _data, size);
  _data = nullptr;
  _size = _capacity = 0;
  _plain.clear();
  return out;
}

Value::Kind Value::kind() const {
  switch (*_begin) {
    case '"': return Kind::string;
    case '{': return Kind::object;
    case '[': return Kind::array;
    case 't': case 'f': return Kind::boolean;
    case 'n': return Kind::null;
    default: {
      bool whole = false;
      number_end(_begin, _end, &whole);
      return whole ? Kind::integer : Kind::fraction;
    }
  }
}

std::string Value::text() const {
  std::string out;
  append_text(out);
  return out;
}

void Value::append_text(std::string& out) const {
  // Reserved whole: the decoded text is never longer than its JSON, and
  // growing step by step would hold a huge one one and a half times over.
  out.reserve(out.size() + json().size() - 2);
  decode_string(_begin + 1, _end, [&](const char* s, std::size_t n) {
    out.append(s, n);
    return true;
  });
}

bool Value::text_equals(std::string_view s) const { return string_equals(_begin + 1, _end, s); }

std::string_view Value::json() const {
  return {_begin, static_cast<std::size_t>(value_end(_begin, _end) - _begin)};
}

std::size_t Value::size() const {
  std::size_t n = 0;
  if (kind() == Kind::object) {
    each_member(_begin, _end, [&](const char*, const char*) {
      ++n;
      return false;
    });
  } else if (kind() == Kind::array) {
    const char* p = skip_blanks(_begin + 1, _end);
    while (*p != ']') {
      ++n;
      p = skip_blanks(value_end(p, _end), _end);
      if (*p == ',') p = skip_blanks(p + 1, _end);
    }
  }
  return n;
}

std::optional<Value> member(const Object& obj, std::string_view key) {
  std::optional<Value> found;
  each_member(obj._begin, obj._end, [&](const char* k, const char* v) {
    if (!string_equals(k, obj._end, key)) return false;
    found = Value(v, obj._end, obj._owner);
    return true;
  });
  return found;
}

std::optional<Value> member(const std::optional<Object>& obj, std::string_view key) {
  if (!obj) return std::nullopt;
  return member(*obj, key);
}

std::string printed_form(const std::optional<Value>& v) {
  std::string out;
  PrintedForm(v).next(out, std::string::npos);
  return out;
}

PrintedForm::PrintedForm(const std::optional<Value>& v) {
  if (!v) return;
  auto json = v->json();
  _p = json.data();
  _end = json.data() + json.size();
}

// Token by token, resumable between any two (and within strings and long
// integers, at a character): any depth costs no stack, and a huge value is
// never held whole.
bool PrintedForm::next(std::string& out, std::size_t until) {
  if (!_p) {
    if (!_none_done) out += "None";
    _none_done = true;
    return false;
  }
  // A piece of a long run ends after whole UTF-8 characters; the run is
  // looked at no further than the piece reaches.
  auto piece_end = [&](const char* run_end) {
    std::string_view run(_p, static_cast<std::size_t>(run_end - _p));
    return _p + whole_characters(run, std::max<std::size_t>(until - out.size(), 4));
  };
  while (out.size() < until) {
    if (_digits_end) {  // an integer beyond 64 bits: its digits as they came
      const char* e = piece_end(_digits_end);
      out.append(_p, e);
      if ((_p = e) == _digits_end) _digits_end = nullptr;
      continue;
    }
    if (_quote) {  // inside a string
      bool high = false;
      const char* q = plain_run_end(_p, piece_end(_end), high);
      if (q > _p) {
        append_quoted_body(out, {_p, static_cast<std::size_t>(q - _p)}, _quote);
        _p = q;
      } else if (*q == '"') {
        out += std::exchange(_quote, 0);
        _p = q + 1;
      } else {
        char piece[4];
        std::size_t n = decode_escape(q, _end, piece);
        append_quoted_body(out, {piece, n}, _quote);
        _p = q;
      }
      continue;
    }
    if ((_p = skip_blanks(_p, _end)) == _end) return false;
    switch (*_p) {
      case '{': case '[': case '}': case ']':
        out += *_p++;
        break;
      case ',': out += ", "; ++_p; break;
      case ':': out += ": "; ++_p; break;
      case '"': {
        bool single = false, dbl = false;
        decode_string(_p + 1, _end, [&](const char* s, std::size_t n) {
          single = single || std::memchr(s, '\'', n);
          dbl = dbl || std::memchr(s, '"', n);
          return !(single && dbl);
        });
        _quote = repr_quote(single, dbl);
        out += _quote;
        ++_p;
        break;
      }
      case 't': out += "True"; _p += 4; break;
      case 'f': out += "False"; _p += 5; break;
      case 'n': out += "None"; _p += 4; break;
      default: {
        bool whole = false;
        const char* e = number_end(_p, _end, &whole);
        std::string_view text(_p, static_cast<std::size_t>(e - _p));
        if (whole && !integer_of(text).fits) {
          _digits_end = e;
          continue;
        }
        out += whole ? integer_repr(text) : float_repr(double_of(text));
        _p = e;
      }
    }
  }
  return _quote || _digits_end || skip_blanks(_p, _end) < _end;
}

std::string text_reading(const std::optional<Value>& v, std::string_view def) {
  if (!v) return std::string(def);
  if (v->is_string()) return v->text();
  return printed_form(v);
}

std::string nonempty_text_reading(const std::optional<Value>& v) {
  if (!v) return {};
  switch (v->kind()) {
    case Value::Kind::string: return v->text();
    case Value::Kind::integer:
    case Value::Kind::fraction:
      if (is_zero(*v)) return {};
      break;
    case Value::Kind::boolean:
      if (!is_true(*v)) return {};
      break;
    case Value::Kind::null: return {};
    case Value::Kind::array:
    case Value::Kind::object:
      if (v->size() == 0) return {};
      break;
  }
  return printed_form(v);
}

std::int64_t integer_reading(const std::optional<Value>& v, std::int64_t def) {
  if (!v) return def;
  switch (v->kind()) {
    case Value::Kind::string: {
      // Decoded behind the head of the failure it may become, and freed
      // before the other failure's text is made: a huge string is held at
      // most twice, in its message and once more.
      {
        std::string text(OUT_OF_RANGE);
        v->append_text(text);
        auto digits = strip(std::string_view(text).substr(OUT_OF_RANGE.size()));
        std::int64_t out;
        switch (parse_decimal_integer(digits, out)) {
          case Decimal::ok: return out;
          case Decimal::out_of_range: {
            if (digits[0] == '+') digits.remove_prefix(1);  // shown as it was read
            auto blanks = static_cast<std::size_t>(digits.data() - text.data()) - OUT_OF_RANGE.size();
            text.resize(OUT_OF_RANGE.size() + blanks + digits.size());
            text.erase(OUT_OF_RANGE.size(), blanks);
            throw Error(std::move(text));
          }
          case Decimal::invalid: break;
        }
      }
      throw Error(failure_showing("invalid literal for an integer: ", *v));
    }
    case Value::Kind::integer: {
      auto n = integer_of(v->json());
      if (!n.fits || !n.is_signed) throw Error(failure_showing(OUT_OF_RANGE, v->json()));
      return n.i;
    }
    case Value::Kind::fraction: {
      double f = double_of(v->json());
      double d = std::trunc(f);
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
        throw Error(failure_showing(OUT_OF_RANGE, float_repr(f)));
      return static_cast<std::int64_t>(d);
    }
    case Value::Kind::boolean: return is_true(*v) ? 1 : 0;
    default: throw Error(fmt::format("expected an integer, got {}", type_name(*v)));
  }
}

double number_reading(const std::optional<Value>& v, double def) {
  if (!v) return def;
  switch (v->kind()) {
    case Value::Kind::string: {
      double out;
      // The decoded text goes at the end of the condition, before the failure's is made.
      if (parse_decimal_number(strip(v->text()), out)) return out;
      throw Error(failure_showing("could not convert string to a number: ", *v));
    }
    case Value::Kind::integer: {
      double out = double_of(v->json());
      if (std::isinf(out)) throw Error("integer too large to convert to a number");
      return out;
    }
    case Value::Kind::fraction: return double_of(v->json());
    case Value::Kind::boolean: return is_true(*v) ? 1.0 : 0.0;
    default: throw Error(fmt::format("expected a number, got {}", type_name(*v)));
  }
}

Bytes base64_reading(const std::optional<Value>& v) {
  if (!v) return {};
  require_string(*v, "a Base64 string");
  Bytes out(v->json().size() / 4 * 3 + 11);
  out.resize(static_cast<std::size_t>(decode_base64_string(v->_begin + 1, v->_end, out.data()) - out.data()));
  return out;
}

Buffer base64_reading_in_place(const std::optional<Value>& v) {
  if (!v) return {};
  require_string(*v, "a Base64 string");
  Message& m = *v->_owner;
  // The string starts past the message's first byte and yields at most 3
  // bytes for 4 characters, so the output stays behind what is still to be
  // read. On a failure the message is emptied all the same.
  auto* out = reinterpret_cast<std::uint8_t*>(m._data);
  std::uint8_t* out_end;
  try {
    out_end = decode_base64_string(v->_begin + 1, v->_end, out);
  } catch (...) {
    m.reset();
    throw;
  }
  return m.release(static_cast<std::size_t>(out_end - out));
}

std::optional<Object> object_or_empty_reading(const std::optional<Value>& v) {
  if (!v) return std::nullopt;
  switch (v->kind()) {
    case Value::Kind::object: return *v;
    case Value::Kind::string:
      if (v->text_equals("")) return std::nullopt;
      break;
    case Value::Kind::integer:
      if (is_zero(*v)) return std::nullopt;
      break;
    case Value::Kind::fraction:
      if (is_zero(*v)) return std::nullopt;
      break;
    case Value::Kind::boolean:
      if (!is_true(*v)) return std::nullopt;
      break;
    case Value::Kind::null: return std::nullopt;
    case Value::Kind::array:
      if (v->size() == 0) return std::nullopt;
      break;
  }
  throw Error(fmt::format("expected an object, got {}", type_name(*v)));
}

bool name_matches(const std::optional<Value>& v, std::string_view name) {
  return v && v->is_string() && v->text_equals(name);
}

// ---- Base64 ----

std::string base64_encode(const std::uint8_t* data, std::size_t size) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out((size + 2) / 3 * 4, '=');
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3, o += 4) {
    std::uint32_t x = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    o[0] = alphabet[x >> 18];
    o[1] = alphabet[(x >> 12) & 63];
    o[2] = alphabet[(x >> 6) & 63];
    o[3] = alphabet[x & 63];
  }
  if (std::size_t rest = size - i) {
    std::uint32_t x = data[i] << 16;
    if (rest == 2) x |= data[i + 1] << 8;
    o[0] = alphabet[x >> 18];
    o[1] = alphabet[(x >> 12) & 63];
    if (rest == 2) o[2] = alphabet[(x >> 6) & 63];
  }
  return out;
}

Bytes base64_decode(std::string_view text) {
  Bytes out(text.size() / 4 * 3 + 11);
  Base64Decoder decoder(out.data());
  decoder.feed(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  out.resize(static_cast<std::size_t>(decoder.finish() - out.data()));
  return out;
}

}  // namespace vb
