// The bridge message protocol: the exact JSON form the bridge writes, the
// field readings it applies to requests, the printed form of values, and
// Base64.
//
//   std::string out = message("devices").raw("serial", ports).raw("usb", boards).str();
//   auto baud = integer_reading(member(msg, "baud"), 115200);
#pragma once
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vb {

using Value = simdjson::dom::element;
using Object = simdjson::dom::object;
using Bytes = std::vector<std::uint8_t>;

// ---- Writing ----

// A JSON string literal: quotes, escapes, and every character outside ASCII
// as \u escapes (surrogate pairs above U+FFFF). Invalid UTF-8 becomes U+FFFD.
std::string json_string(std::string_view text);
// Shortest form that reads back as the same double, always with a decimal
// point or exponent ("12.0", "0.1", "1e+16"); NaN and infinities as null.
std::string json_number(double value);

// One JSON object written member by member in insertion order, with ", "
// between members and ": " between key and value.
class JsonObject {
 public:
  JsonObject();
  JsonObject& text(std::string_view key, std::string_view value);
  JsonObject& integer(std::string_view key, std::int64_t value);
  JsonObject& number(std::string_view key, double value);
  // `json` must already be valid JSON (an array or object written here).
  JsonObject& raw(std::string_view key, std::string_view json);
  std::string str() const;

 private:
  void _key(std::string_view key);
  std::string _buf;
  bool _empty = true;
};

// A bridge message: an object whose first member is "type".
JsonObject message(std::string_view type);
// A JSON array of already-written JSON values, joined with ", ".
std::string json_array(const std::vector<std::string>& items);

// ---- Reading ----

// The member `key` of `obj`, or nothing when it is absent.
std::optional<Value> member(const Object& obj, std::string_view key);
std::optional<Value> member(const std::optional<Object>& obj, std::string_view key);

// Field readings; a failing reading throws vb::Error with a description.
// An absent member (nullopt) gives the default.
std::string text_reading(const std::optional<Value>& v, std::string_view def = {});
std::string nonempty_text_reading(const std::optional<Value>& v);
std::int64_t integer_reading(const std::optional<Value>& v, std::int64_t def);
double number_reading(const std::optional<Value>& v, double def);
Bytes base64_reading(const std::optional<Value>& v);
// Nothing stands for the empty object.
std::optional<Object> object_or_empty_reading(const std::optional<Value>& v);
// True when `v` is a string equal to `name`.
bool name_matches(const std::optional<Value>& v, std::string_view name);

// The printed form: None, 'text', 12, 1.5, True, False, [1, 'a'], {'k': 1}.
std::string printed_form(const std::optional<Value>& v);

// ---- Base64 (RFC 4648, standard alphabet, padding) ----

std::string base64_encode(const std::uint8_t* data, std::size_t size);
inline std::string base64_encode(const Bytes& data) { return base64_encode(data.data(), data.size()); }
// Skips characters outside the alphabet; fails on incomplete groups and on
// characters outside ASCII.
Bytes base64_decode(std::string_view text);

}  // namespace vb
