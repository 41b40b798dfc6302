// The field readings a request's handler applies to its members: a value
// taken as a text, an integer, a number, Base64 bytes or an object, with the
// bridge's own defaults and failure texts.
//
//   auto baud = integer_reading(msg.member("baud"), 115200);
#pragma once
#include "vantorel_bridge/core/bytes.hpp"
#include "vantorel_bridge/core/json/message.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vb {

// Field readings; a failing reading throws vb::Error with a description.
// An absent member (nullopt) gives the default.
std::string text_reading(const std::optional<Value>& v, std::string_view def = {});
std::string nonempty_text_reading(const std::optional<Value>& v);
std::int64_t integer_reading(const std::optional<Value>& v, std::int64_t def);
double number_reading(const std::optional<Value>& v, double def);
Bytes base64_reading(const std::optional<Value>& v);
// The Base64 reading decoded where the string lies, by its message's
// take_base64(): the message is empty afterwards and every value read from it
// stale, failure or not (an absent member or one that is no string leaves it
// as it is). A job costs no memory beyond its message.
Buffer base64_reading_in_place(const std::optional<Value>& v);
// Nothing stands for the empty object.
std::optional<Object> object_or_empty_reading(const std::optional<Value>& v);
// True when `v` is a string equal to `name`.
bool name_matches(const std::optional<Value>& v, std::string_view name);

}  // namespace vb
