#include "vantorel_bridge/core/json/readings.hpp"

#include "vantorel_bridge/core/errors.hpp"
#include "vantorel_bridge/core/json/base64.hpp"
#include "vantorel_bridge/core/json/detail.hpp"
#include "vantorel_bridge/core/json/printed_form.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace vb {

using namespace detail;

namespace {

constexpr std::string_view OUT_OF_RANGE = "integer out of range: ";
constexpr auto INT64_MIN_VALUE = std::numeric_limits<std::int64_t>::min();
constexpr auto INT64_MAX_VALUE = std::numeric_limits<std::int64_t>::max();

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view strip(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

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
  out = double_of(s);
  return true;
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

// A failure's text: `head`, then the printed form of the string `v`, made
// from its message and built in one string that the failure then takes over
// (fmt::format would copy a huge value twice more). Reserved for the form of
// a string without escapes, its JSON text as it is.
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
    // A JSON number always reads: one beyond 64 bits as the nearest value
    // that 64 bits hold, which every field read so refuses by its own range
    // (a bit rate beyond 32 bits), as it would the number itself.
    case Value::Kind::integer: {
      auto n = integer_of(v->json());
      if (n.fits && n.is_signed) return n.i;
      return v->json()[0] == '-' ? INT64_MIN_VALUE : INT64_MAX_VALUE;
    }
    case Value::Kind::fraction: {
      double d = std::trunc(double_of(v->json()));
      if (d >= 9223372036854775808.0) return INT64_MAX_VALUE;
      if (d < -9223372036854775808.0) return INT64_MIN_VALUE;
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
  const auto& at = v->place();
  out.resize(static_cast<std::size_t>(base64_decode_json_string(at.begin + 1, at.end, out.data()) - out.data()));
  return out;
}

Buffer base64_reading_in_place(const std::optional<Value>& v) {
  if (!v) return {};
  require_string(*v, "a Base64 string");
  return v->place().message->take_base64(*v);
}

std::optional<Object> object_or_empty_reading(const std::optional<Value>& v) {
  if (!v) return std::nullopt;
  switch (v->kind()) {
    case Value::Kind::object: return v->object();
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

}  // namespace vb
