#include "vantorel_bridge/core/json.hpp"

#include "vantorel_bridge/core/json_text.hpp"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <bit>
#include <charconv>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <cmath>
#include <cstring>
#include <new>

namespace vb {

using namespace detail;

namespace {

constexpr char HEX[] = "0123456789abcdef";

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

bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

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

}  // namespace

namespace detail {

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

}  // namespace detail

namespace {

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

// Which blocks of a message hold nothing but plain ASCII string characters,
// found while the message arrived (cache-hot, between two reads): the
// validation then skips them instead of reading a job's Base64 once more.
struct PlainBlocks {
  static constexpr std::size_t SIZE = 64 * 1024;
  const char* base = nullptr;
  const std::vector<bool>* plain = nullptr;
};

const char* plain_run_end(const char* p, const char* end, bool& high, const PlainBlocks* blocks) {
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

std::optional<std::string> Value::text_within(std::size_t most) const {
  std::string out;
  bool within = true;
  decode_string(_begin + 1, _end, [&](const char* s, std::size_t n) {
    within = n <= most - out.size();
    if (within) out.append(s, n);
    return within;
  });
  if (!within) return std::nullopt;
  return out;
}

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

}  // namespace vb
