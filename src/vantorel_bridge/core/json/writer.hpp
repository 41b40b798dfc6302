// The JSON writer: the exact form of what the bridge sends.
//
//   std::string out = outgoing("devices").raw("serial", ports).raw("usb", boards).str();
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vb {

// A JSON string literal: quotes, escapes, and every character outside ASCII
// as \u escapes (surrogate pairs above U+FFFF). Invalid UTF-8 becomes U+FFFD.
std::string json_string(std::string_view text);
// The characters of json_string(text) between its quotes, appended to `out`;
// `text` split between whole characters gives the same text piece by piece.
void append_json_escaped(std::string& out, std::string_view text);
// Where a piece of `text` of at most `n` bytes ends after a whole UTF-8
// character: up to three bytes sooner, never inside a valid sequence.
std::size_t whole_characters(std::string_view text, std::size_t n);
// Shortest form that reads back as the same double, always with a decimal
// point or exponent ("12.0", "0.1", "1e+16"); NaN and infinities as null.
std::string json_number(double value);

// One JSON object written member by member in insertion order, with ", "
// between members and ": " between key and value.
class OutgoingObject {
 public:
  OutgoingObject();
  OutgoingObject& text(std::string_view key, std::string_view value);
  OutgoingObject& integer(std::string_view key, std::int64_t value);
  OutgoingObject& number(std::string_view key, double value);
  // `json` must already be valid JSON (an array or object written here).
  OutgoingObject& raw(std::string_view key, std::string_view json);
  std::string str() const;

 private:
  void _key(std::string_view key);
  std::string _buf;
  bool _empty = true;
};

// An outgoing bridge message: an object whose first member is "type".
OutgoingObject outgoing(std::string_view type);
// A JSON array of already-written JSON values, joined with ", ".
std::string json_array(const std::vector<std::string>& items);

}  // namespace vb
