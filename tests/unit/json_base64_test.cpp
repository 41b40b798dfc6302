#include "json_support.hpp"
#include "vantorel_bridge/core/json/base64.hpp"
#include "vantorel_bridge/core/json/readings.hpp"

#include <gtest/gtest.h>

using namespace vb;
using namespace vb::testing;

// Every case on each path: the vector paths and the scalar ones.
class Base64 : public OnEachPath {};
VB_ON_EACH_PATH(Base64);

TEST_P(Base64, DecodesTheReadingsForms) {
  struct Case {
    std::string in;
    Reads<std::string> out;
  };
  std::string long_text(200, 'z');
  std::string wrapped = base64_encode(reinterpret_cast<const std::uint8_t*>(long_text.data()), long_text.size());
  for (std::size_t p = 76; p < wrapped.size(); p += 77) wrapped.insert(p, "\n");
  for (const auto& c : std::vector<Case>{
           {"", ""},
           {"aGVsbG8=", "hello"},
           {"aGVsbA==", "hell"},
           {"aGVs", "hel"},
           {"aG Vs\r\nbG8=", "hello"},
           {"aGVs*bG8=", "hello"},
           {wrapped, long_text},
           {"aGVsbG8", Fails{"Incorrect padding"}},
           {"a", Fails{"Invalid base64-encoded string"}},
           {"aGVsbG8=\xc3\xa9", Fails{"string argument should contain only ASCII characters"}},
           {"aG=s", Fails{"Incorrect padding"}},
       }) {
    SCOPED_TRACE(c.in);
    expect_reads([&] { return bytes_text(base64_decode(c.in)); }, c.out);
  }
  expect_failure<Error>([] { base64_reading(Doc("5").v()); }, "expected a Base64 string, got an integer");
  EXPECT_TRUE(base64_reading(std::nullopt).empty());
}

TEST_P(Base64, RoundTripsEveryLength) {
  Bytes data;
  for (int n = 0; n < 300; ++n) {
    EXPECT_EQ(base64_decode(base64_encode(data)), data) << n;
    data.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
  EXPECT_EQ(base64_encode(Bytes{'h', 'i'}), "aGk=");
}

TEST_P(Base64, LongTextsDecodeAlikeInEveryPath) {
  // Long enough for the vector path, with breaks and odd bytes landing inside its blocks.
  Bytes data(30000);
  std::uint32_t x = 12345;
  for (auto& b : data) b = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 16);
  std::string text = base64_encode(data);
  EXPECT_EQ(base64_decode(text), data);
  std::string broken = text;
  for (std::size_t p = 37; p < broken.size(); p += 101) broken.insert(p, p % 2 ? "\r\n" : "*");
  EXPECT_EQ(base64_decode(broken), data);
  std::string foreign = text;
  foreign.insert(20001, "\xc3\xa9");
  expect_failure<Error>([&] { base64_decode(foreign); }, "string argument should contain only ASCII characters");
  std::string cut = text.substr(0, 20001);
  expect_failure<Error>([&] { base64_decode(cut); }, "Invalid base64-encoded string");
}

TEST_P(Base64, EscapesInsideTheStringDecodeAsWhatTheyStandFor) {
  struct Case {
    const char* json;
    Reads<std::string> out;
  };
  std::string clean = base64_encode(Bytes(3000, 0xfb));  // "+/" throughout: "/" may come escaped
  std::string escaped;
  for (char ch : clean) escaped += ch == '/' ? std::string("\\/") : std::string(1, ch);
  std::string long_case = "\"" + escaped + "\"";
  for (const auto& c : std::vector<Case>{
           {R"("aGVs\u0062G8=")", "hello"},
           {R"("aGVsbG8\u003d")", "hello"},
           {R"("aGVs\nbG8=")", "hello"},
           {R"("\u0061\u0047\u0056\u0073")", "hel"},
           {R"("aGVs\u00e9bG8=")", Fails{"string argument should contain only ASCII characters"}},
           {R"("aGVs\ud800bG8=")", Fails{"string argument should contain only ASCII characters"}},
           {R"("aGVsbG8")", Fails{"Incorrect padding"}},
           {long_case.c_str(), std::string(3000, '\xfb')},
       }) {
    SCOPED_TRACE(c.json);
    expect_reads([&] { return bytes_text(base64_reading(Doc(c.json).v())); }, c.out);
    Doc d(c.json);
    expect_reads(
        [&] {
          auto job = base64_reading_in_place(d.v());
          return std::string(job.data(), job.data() + job.size());
        },
        c.out);
    if (c.out.value) {
      EXPECT_TRUE(d.message.text().empty());
    }
  }
  expect_failure<Error>([] { base64_reading_in_place(Doc("[]").v()); }, "expected a Base64 string, got an array");
  EXPECT_EQ(base64_reading_in_place(std::nullopt).size(), 0u);
}

TEST_P(Base64, InPlaceDecodesALongJobWhereItLies) {
  // Long enough for the vector path, with escapes landing inside its blocks.
  Bytes data(200000);
  std::uint32_t x = 99;
  for (auto& b : data) b = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 16);
  std::string text;
  std::size_t n = 0;
  for (char ch : base64_encode(data)) {
    if (++n % 997 == 0) text += n % 2 ? "\\r\\n" : "\\u0020";
    text += ch == '/' ? std::string("\\/") : std::string(1, ch);
  }
  IncomingMessage m(R"({"type": "ruida_send_job", "b64": ")" + text + "\"}");
  auto job = base64_reading_in_place(m.parse()->object()->member("b64"));
  EXPECT_EQ(Bytes(job.data(), job.data() + job.size()), data);
}
