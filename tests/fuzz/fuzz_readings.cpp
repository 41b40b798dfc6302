// Every field reading and the printed form on arbitrary JSON, and Base64 on
// arbitrary text: failures are vb::Error, never a crash; Base64 round-trips.
#include "vantorel_bridge/errors.hpp"
#include "vantorel_bridge/protocol.hpp"

#include <cstdlib>

using namespace vb;

namespace {

template <class F>
void reading(F f) {
  try {
    f();
  } catch (const Error&) {
  }
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  reading([&] {
    auto bytes = base64_decode(text);
    check(base64_decode(base64_encode(bytes)) == bytes);
  });
  Bytes raw(data, data + size);
  check(base64_decode(base64_encode(raw)) == raw);

  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(text).get(doc)) return 0;
  std::optional<Value> whole = doc;
  printed_form(whole);
  check(!json_string(text_reading(whole)).empty());
  if (!doc.is_object()) return 0;
  for (auto field : simdjson::dom::object(doc)) {
    std::optional<Value> v = field.value;
    reading([&] { text_reading(v, "d"); });
    reading([&] { nonempty_text_reading(v); });
    reading([&] { integer_reading(v, 1); });
    reading([&] { json_number(number_reading(v, 1.0)); });
    reading([&] { base64_reading(v); });
    reading([&] {
      auto o = object_or_empty_reading(v);
      for (const char* key : {"minX", "minY", "maxX", "maxY"}) number_reading(member(o, key), 0.0);
    });
    name_matches(v, "serial");
  }
  return 0;
}
