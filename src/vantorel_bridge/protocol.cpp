#include "vantorel_bridge/protocol.hpp"

#include "vantorel_bridge/errors.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <cmath>
#include <cstring>
#include <limits>

namespace vb {
namespace {

using simdjson::dom::element_type;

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
  out += d.substr(0, 1);
  if (n > 1) out += "." + d.substr(1);
  out += fmt::format("e{}{:02d}", e < 0 ? '-' : '+', std::abs(e));
  return out;
}

std::string quoted_repr(std::string_view s) {
  bool has_single = s.find('\'') != std::string_view::npos;
  bool has_double = s.find('"') != std::string_view::npos;
  char q = has_single && !has_double ? '"' : '\'';
  std::string out(1, q);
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
  out += q;
  return out;
}

std::string repr(const Value& v) {
  switch (v.type()) {
    case element_type::STRING: return quoted_repr(std::string_view(v));
    case element_type::INT64: return std::to_string(int64_t(v));
    case element_type::UINT64: return std::to_string(uint64_t(v));
    case element_type::DOUBLE: return float_repr(double(v));
    case element_type::BOOL: return bool(v) ? "True" : "False";
    case element_type::NULL_VALUE: return "None";
    case element_type::ARRAY: {
      std::string out = "[";
      bool first = true;
      for (Value item : simdjson::dom::array(v)) {
        if (!first) out += ", ";
        first = false;
        out += repr(item);
      }
      return out + "]";
    }
    case element_type::OBJECT: {
      std::string out = "{";
      bool first = true;
      for (auto field : simdjson::dom::object(v)) {
        if (!first) out += ", ";
        first = false;
        out += quoted_repr(field.key) + ": " + repr(field.value);
      }
      return out + "}";
    }
  }
  return "None";
}

std::string_view type_name(const Value& v) {
  switch (v.type()) {
    case element_type::STRING: return "a string";
    case element_type::INT64:
    case element_type::UINT64: return "an integer";
    case element_type::DOUBLE: return "a number";
    case element_type::BOOL: return "a boolean";
    case element_type::NULL_VALUE: return "None";
    case element_type::ARRAY: return "an array";
    case element_type::OBJECT: return "an object";
  }
  return "a value";
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view strip(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// [+-]digits, nothing else.
bool parse_decimal_integer(std::string_view s, std::int64_t& out) {
  if (s.empty()) return false;
  std::size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return false;
  for (std::size_t k = i; k < s.size(); ++k)
    if (!is_digit(s[k])) return false;
  if (s[0] == '+') s.remove_prefix(1);
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  if (r.ec == std::errc::result_out_of_range) throw Error(fmt::format("integer out of range: {}", s));
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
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

bool is_empty_container(const Value& v) {
  if (v.type() == element_type::ARRAY) return simdjson::dom::array(v).size() == 0;
  if (v.type() == element_type::OBJECT) return simdjson::dom::object(v).size() == 0;
  return false;
}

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

const bool HAVE_AVX2 = __builtin_cpu_supports("avx2");
#endif

}  // namespace

// ---- Writing ----

std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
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
  out += '"';
  return out;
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

std::optional<Value> member(const Object& obj, std::string_view key) {
  auto r = obj.at_key(key);
  if (r.error()) return std::nullopt;
  return r.value_unsafe();
}

std::optional<Value> member(const std::optional<Object>& obj, std::string_view key) {
  if (!obj) return std::nullopt;
  return member(*obj, key);
}

std::string printed_form(const std::optional<Value>& v) { return v ? repr(*v) : "None"; }

std::string text_reading(const std::optional<Value>& v, std::string_view def) {
  if (!v) return std::string(def);
  if (v->type() == element_type::STRING) return std::string(std::string_view(*v));
  return repr(*v);
}

std::string nonempty_text_reading(const std::optional<Value>& v) {
  if (!v) return {};
  switch (v->type()) {
    case element_type::STRING:
      return std::string(std::string_view(*v));
    case element_type::INT64:
      if (int64_t(*v) == 0) return {};
      break;
    case element_type::DOUBLE:
      if (double(*v) == 0.0) return {};
      break;
    case element_type::BOOL:
      if (!bool(*v)) return {};
      break;
    case element_type::NULL_VALUE:
      return {};
    default:
      if (is_empty_container(*v)) return {};
  }
  return repr(*v);
}

std::int64_t integer_reading(const std::optional<Value>& v, std::int64_t def) {
  if (!v) return def;
  switch (v->type()) {
    case element_type::STRING: {
      std::string_view s(*v);
      std::int64_t out;
      if (!parse_decimal_integer(strip(s), out))
        throw Error(fmt::format("invalid literal for an integer: {}", quoted_repr(s)));
      return out;
    }
    case element_type::INT64:
      return int64_t(*v);
    case element_type::UINT64:
      throw Error(fmt::format("integer out of range: {}", uint64_t(*v)));
    case element_type::DOUBLE: {
      double d = std::trunc(double(*v));
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
        throw Error(fmt::format("integer out of range: {}", float_repr(double(*v))));
      return static_cast<std::int64_t>(d);
    }
    case element_type::BOOL:
      return bool(*v) ? 1 : 0;
    default:
      throw Error(fmt::format("expected an integer, got {}", type_name(*v)));
  }
}

double number_reading(const std::optional<Value>& v, double def) {
  if (!v) return def;
  switch (v->type()) {
    case element_type::STRING: {
      std::string_view s(*v);
      double out;
      if (!parse_decimal_number(strip(s), out))
        throw Error(fmt::format("could not convert string to a number: {}", quoted_repr(s)));
      return out;
    }
    case element_type::INT64:
      return static_cast<double>(int64_t(*v));
    case element_type::UINT64:
      return static_cast<double>(uint64_t(*v));
    case element_type::DOUBLE:
      return double(*v);
    case element_type::BOOL:
      return bool(*v) ? 1.0 : 0.0;
    default:
      throw Error(fmt::format("expected a number, got {}", type_name(*v)));
  }
}

Bytes base64_reading(const std::optional<Value>& v) {
  if (!v) return {};
  if (v->type() != element_type::STRING)
    throw Error(fmt::format("expected a Base64 string, got {}", type_name(*v)));
  return base64_decode(std::string_view(*v));
}

std::optional<Object> object_or_empty_reading(const std::optional<Value>& v) {
  if (!v) return std::nullopt;
  switch (v->type()) {
    case element_type::OBJECT:
      return Object(*v);
    case element_type::STRING:
      if (std::string_view(*v).empty()) return std::nullopt;
      break;
    case element_type::INT64:
      if (int64_t(*v) == 0) return std::nullopt;
      break;
    case element_type::DOUBLE:
      if (double(*v) == 0.0) return std::nullopt;
      break;
    case element_type::BOOL:
      if (!bool(*v)) return std::nullopt;
      break;
    case element_type::NULL_VALUE:
      return std::nullopt;
    case element_type::ARRAY:
      if (is_empty_container(*v)) return std::nullopt;
      break;
    default:
      break;
  }
  throw Error(fmt::format("expected an object, got {}", type_name(*v)));
}

bool name_matches(const std::optional<Value>& v, std::string_view name) {
  return v && v->type() == element_type::STRING && std::string_view(*v) == name;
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
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  Bytes out(n / 4 * 3 + 3 + 8);  // 8: room for the vector path's last store
  std::uint8_t* o = out.data();
  std::uint32_t acc = 0;  // data characters of the group being gathered
  int have = 0;           // how many of them
  int pads = 0;           // '=' seen at the end of that group
  std::size_t i = 0;
  while (i < n) {
    // Fast paths: data characters on a group boundary, in vector blocks, then
    // two groups at a time (every load before the one store, so nothing is
    // reloaded).
    if (have == 0 && pads == 0) {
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
      if (i >= n) break;
    }
    std::uint8_t v = B64.value[s[i++]];
    if (v == 66) throw Error("string argument should contain only ASCII characters");
    if (v == 64) continue;
    if (v == 65) {
      // Padding completes a group of two or three characters; stray '=' are ignored.
      if (have >= 2 && have + (++pads) == 4) {
        if (have == 2) {
          *o++ = static_cast<std::uint8_t>(acc >> 4);
        } else {
          *o++ = static_cast<std::uint8_t>(acc >> 10);
          *o++ = static_cast<std::uint8_t>(acc >> 2);
        }
        acc = 0;
        have = pads = 0;
      }
      continue;
    }
    if (pads) throw Error("Incorrect padding");
    acc = (acc << 6) | v;
    if (++have == 4) {
      o[0] = static_cast<std::uint8_t>(acc >> 16);
      o[1] = static_cast<std::uint8_t>(acc >> 8);
      o[2] = static_cast<std::uint8_t>(acc);
      o += 3;
      acc = 0;
      have = 0;
    }
  }
  if (have || pads) throw Error(have == 1 && !pads ? "Invalid base64-encoded string" : "Incorrect padding");
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

}  // namespace vb
