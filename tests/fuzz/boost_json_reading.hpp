// A second reader for the message fuzzer where simdjson reads JSON more
// narrowly than the bridge (integers beyond 64 bits, numbers beyond the
// double range, deep nesting, lone surrogate escapes): Boost.JSON's
// basic_parser, whose value is written back as plain JSON for the bridge's
// reader to read again.
//
// Boost.JSON 1.81 refuses two things the bridge reads, so the text it reads
// is rewritten first into one it reads the same way:
// - a lone surrogate escape ("\ud800" is a syntax error, "\udc00" an
//   "illegal trailing surrogate") becomes its three bytes, read with
//   allow_invalid_utf8 once simdjson has found the text itself UTF-8, and
//   written back as the escape;
// - an exponent beyond 2^31 fails with "exponent overflow": one of ten digits
//   or more, leading zeros aside, becomes 999999999, which leaves the number
//   an infinity or a zero.
// Its parser recurses once per level of nesting (40 000 levels overflow an
// 8 MiB stack under AddressSanitizer), so nesting beyond MAX_DEPTH stays
// unread: the fuzzer's inputs are shorter than that.
#pragma once
#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace fuzz {

struct BoostJsonReading {
  enum class Outcome { json, not_json, too_deep };
  Outcome outcome = Outcome::not_json;
  // The value as JSON without blanks, integers within 64 bits as their value,
  // other numbers as they came, strings decoded and escaped only where JSON
  // must; Boost.JSON's reason when it is not JSON.
  std::string plain;
  bool lone_surrogates = false;  // rewritten as described above
  bool long_exponents = false;
};

namespace detail {

namespace json = boost::json;

constexpr std::size_t MAX_DEPTH = 10'000;

// The code unit of the \uXXXX escape at `at`, or nothing there.
inline std::optional<unsigned> code_unit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  unsigned u = 0;
  auto [end, ec] = std::from_chars(text.data() + at + 2, text.data() + at + 6, u, 16);
  if (ec != std::errc{} || end != text.data() + at + 6) return std::nullopt;
  return u;
}

inline bool is_high(std::optional<unsigned> u) { return u && *u >= 0xD800 && *u <= 0xDBFF; }
inline bool is_low(std::optional<unsigned> u) { return u && *u >= 0xDC00 && *u <= 0xDFFF; }

// The text with what Boost.JSON refuses rewritten (see the top): escapes are
// looked at inside strings, exponents outside. Digits replaced by digits and
// an escape by bytes of the same string leave a text that is not JSON not
// JSON.
inline std::string rewritten(std::string_view in, BoostJsonReading& r) {
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < in.size();) {
    char c = in[i];
    if (in_string && c == '\\') {
      auto u = code_unit(in, i);
      if (is_high(u) && is_low(code_unit(in, i + 6))) {
        out.append(in.substr(i, 12));
        i += 12;
      } else if (is_high(u) || is_low(u)) {
        out += static_cast<char>(0xE0 | *u >> 12);
        out += static_cast<char>(0x80 | (*u >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (*u & 0x3F));
        r.lone_surrogates = true;
        i += 6;
      } else {
        out.append(in.substr(i, 2));
        i += 2;
      }
      continue;
    }
    out += c;
    ++i;
    if (c == '"') in_string = !in_string;
    if (in_string || (c != 'e' && c != 'E')) continue;
    if (i < in.size() && (in[i] == '+' || in[i] == '-')) out += in[i++];
    auto exponent = in.substr(i, std::min(in.find_first_not_of("0123456789", i), in.size()) - i);
    if (exponent.size() - std::min(exponent.find_first_not_of('0'), exponent.size()) >= 10) {
      out += "999999999";
      r.long_exponents = true;
    } else {
      out += exponent;
    }
    i += exponent.size();
  }
  return out;
}

// basic_parser's handler: writes the plain form of what it reads.
class PlainWriter {
 public:
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;

  std::string out;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_array_begin(json::error_code&) { return open('['); }
  bool on_array_end(std::size_t, json::error_code&) { return close(']'); }
  bool on_object_begin(json::error_code&) { return open('{'); }
  bool on_object_end(std::size_t, json::error_code&) { return close('}'); }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) { return part(s); }
  bool on_string(json::string_view s, std::size_t, json::error_code&) { return string(s); }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) { return part(s); }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    string(s);
    out += ':';
    return true;
  }
  bool on_number_part(json::string_view s, json::error_code&) { return part(s); }
  bool on_int64(std::int64_t i, json::string_view, json::error_code&) { return integer(i); }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) { return integer(u); }
  bool on_double(double, json::string_view s, json::error_code&) {
    separate();
    part(s);
    out += std::exchange(_part, {});
    return true;
  }
  bool on_bool(bool b, json::error_code&) { return literal(b ? "true" : "false"); }
  bool on_null(json::error_code&) { return literal("null"); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  // A comma before a value or key, unless it opens its array or object or
  // follows its key.
  void separate() {
    if (!out.empty() && out.back() != '[' && out.back() != '{' && out.back() != ':') out += ',';
  }
  bool open(char c) {
    separate();
    out += c;
    return true;
  }
  bool close(char c) {
    out += c;
    return true;
  }
  bool part(json::string_view s) {
    _part.append(s.data(), s.size());
    return true;
  }
  bool literal(std::string_view text) {
    separate();
    out += text;
    return true;
  }
  template <class Int>
  bool integer(Int i) {
    _part.clear();
    return literal(std::to_string(i));
  }
  // Escapes what JSON must, and a lone surrogate's three bytes (which the
  // rewrite alone puts into a string) as its escape.
  bool string(json::string_view last) {
    separate();
    part(last);
    out += '"';
    for (std::size_t i = 0; i < _part.size(); ++i) {
      auto c = static_cast<unsigned char>(_part[i]);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20) {
        out += fmt::format("\\u{:04x}", c);
      } else if (c == 0xED && i + 2 < _part.size() && static_cast<unsigned char>(_part[i + 1]) >= 0xA0) {
        out += fmt::format("\\u{:04x}", 0xD000 | (_part[i + 1] & 0x3F) << 6 | (_part[i + 2] & 0x3F));
        i += 2;
      } else {
        out += static_cast<char>(c);
      }
    }
    out += '"';
    _part.clear();
    return true;
  }
  std::string _part;  // the pieces of a string, key or number so far
};

}  // namespace detail

inline BoostJsonReading boost_json_reading(std::string_view text) {
  using Outcome = BoostJsonReading::Outcome;
  BoostJsonReading r;
  std::string input = detail::rewritten(text, r);
  if (r.lone_surrogates && !simdjson::validate_utf8(text.data(), text.size())) {
    r.plain = "not UTF-8";
    return r;
  }
  boost::json::parse_options options;
  options.max_depth = detail::MAX_DEPTH;
  options.allow_invalid_utf8 = r.lone_surrogates;
  boost::json::basic_parser<detail::PlainWriter> parser(options);
  boost::json::error_code ec;
  std::size_t n = parser.write_some(false, input.data(), input.size(), ec);
  if (ec == boost::json::error::too_deep) {
    r.outcome = Outcome::too_deep;
  } else if (ec) {
    r.plain = ec.message();
  } else if (n != input.size()) {
    r.plain = "text after the value";
  } else {
    r.outcome = Outcome::json;
    r.plain = std::move(parser.handler().out);
  }
  return r;
}

}  // namespace fuzz
