// Every field reading and the printed form on arbitrary JSON, and Base64 on
// arbitrary text: failures are vb::Error, never a crash; Base64 round-trips.
// The validator agrees with simdjson on every text that simdjson accepts and
// on every text it refuses for a reason other than what JSON allows beyond it
// (numbers beyond 64 bits or the double range, lone surrogates, nesting
// beyond 1024 levels); on those, with Boost.JSON, value for value.
#include "vantorel_bridge/core/errors.hpp"
#include "vantorel_bridge/core/json/base64.hpp"
#include "vantorel_bridge/core/json/message.hpp"
#include "vantorel_bridge/core/json/printed_form.hpp"
#include "vantorel_bridge/core/json/readings.hpp"
#include "vantorel_bridge/core/json/writer.hpp"

#include "boost_json_reading.hpp"

#include <simdjson.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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

// Where simdjson refuses a text for what JSON allows beyond it, Boost.JSON
// decides: the same texts are JSON, and their values print alike.
void check_with_boost_json(std::string_view text, const std::optional<Value>& doc, simdjson::error_code why) {
  auto theirs = fuzz::boost_json_reading(text);
  using Outcome = fuzz::BoostJsonReading::Outcome;
  if (theirs.outcome == Outcome::too_deep || (!doc && theirs.outcome == Outcome::not_json)) return;
  std::string ours = doc ? printed_form(doc) : "not JSON";
  std::string boost = theirs.plain;
  if (doc && theirs.outcome == Outcome::json) {
    IncomingMessage plain(theirs.plain);
    boost = printed_form(plain.parse());
    if (ours == boost) return;
  }
  std::fprintf(stderr,
               "the reader and Boost.JSON disagree on a text simdjson refuses (%s)%s%s\n"
               "  ours:       %.300s\n  Boost.JSON: %.300s\n",
               simdjson::error_message(why), theirs.lone_surrogates ? "; lone surrogate escapes rewritten" : "",
               theirs.long_exponents ? "; exponents beyond 2^31 rewritten" : "", ours.c_str(), boost.c_str());
  std::abort();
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

  IncomingMessage message(text);
  auto doc = message.parse();
  simdjson::dom::parser parser;
  simdjson::dom::element dom;
  auto error = parser.parse(text).get(dom);
  if (!error) check(doc.has_value());
  if (error == simdjson::NUMBER_ERROR || error == simdjson::STRING_ERROR || error == simdjson::DEPTH_ERROR)
    check_with_boost_json(text, doc, error);
  else
    check(doc.has_value() == !error);
  if (!doc) return 0;
  std::optional<Value> whole = doc;
  auto printed = printed_form(whole);
  if (!error) check(printed == printed_form(IncomingMessage(simdjson::to_string(dom)).parse()));
  check(!json_string(text_reading(whole)).empty());
  if (!doc->is_object()) return 0;
  // The keys simdjson sees must all be found; without it, the usual ones.
  std::vector<std::string> keys = {"type", "b64", "v", "bounds"};
  if (!error) {
    keys.clear();
    for (auto field : simdjson::dom::object(dom)) keys.emplace_back(field.key);
  }
  for (const auto& key : keys) {
    auto v = member(doc->object(), key);
    if (!error) check(v.has_value());
    reading([&] { text_reading(v, "d"); });
    reading([&] { nonempty_text_reading(v); });
    reading([&] { integer_reading(v, 1); });
    reading([&] { json_number(number_reading(v, 1.0)); });
    reading([&] {
      auto o = object_or_empty_reading(v);
      for (const char* key : {"minX", "minY", "maxX", "maxY"}) number_reading(member(o, key), 0.0);
    });
    name_matches(v, "serial");
    // Decoded in place or into a new buffer, the same bytes or the same failure.
    std::optional<Bytes> decoded;
    reading([&] { decoded = base64_reading(v); });
    IncomingMessage copy(text);
    try {
      auto job = base64_reading_in_place(member(copy.parse()->object(), key));
      check(decoded && Bytes(job.data(), job.data() + job.size()) == *decoded);
    } catch (const Error&) {
      check(!decoded);
    }
  }
  return 0;
}
