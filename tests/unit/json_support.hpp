// What the tests of the message reader (core/json/) share: a value read from
// a message of its own, what a reading gives, and the suites run on each
// path.
#pragma once
#include "support.hpp"
#include "vantorel_bridge/core/errors.hpp"
#include "vantorel_bridge/core/json/detail.hpp"
#include "vantorel_bridge/core/json/message.hpp"

#include <gtest/gtest.h>

#include <concepts>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

namespace vb::testing {

// Reads {"v": <json>} and hands out the member; the message outlives the value.
struct Doc {
  IncomingMessage message;
  Object obj;
  explicit Doc(std::string_view member_json)
      : message("{\"v\": " + std::string(member_json) + "}"), obj(message.parse().value()) {}
  std::optional<Value> v() const { return obj.member("v"); }
};

inline std::string bytes_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A reading that fails, with the text the browser gets.
struct Fails {
  const char* text;
};

// What a reading gives: a value, or a failure.
template <class T>
struct Reads {
  template <class V>
  requires std::constructible_from<T, V> Reads(V&& v) : value(T(std::forward<V>(v))) {}
  Reads(Fails f) : failure(f.text) {}
  std::optional<T> value;
  const char* failure = nullptr;
};

template <class T, class F>
void expect_reads(F read, const Reads<T>& want, boost::source_location at = BOOST_CURRENT_LOCATION) {
  if (want.value)
    EXPECT_EQ(read(), *want.value) << "at line " << at.line();
  else
    expect_failure<Error>(read, want.failure, at);
}

// A suite whose cases run twice: on the paths this CPU takes (AVX2 here),
// and on the scalar paths alone.
enum class PathsUnderTest { cpu, scalar };
class OnEachPath : public ::testing::TestWithParam<PathsUnderTest> {
 protected:
  void SetUp() override {
    if (GetParam() == PathsUnderTest::scalar) _scalar.emplace();
  }
  void TearDown() override { _scalar.reset(); }

 private:
  std::optional<detail::ScalarPathsForTest> _scalar;
};
inline void PrintTo(PathsUnderTest p, std::ostream* os) { *os << (p == PathsUnderTest::cpu ? "cpu" : "scalar"); }
inline std::string paths_name(const ::testing::TestParamInfo<PathsUnderTest>& info) {
  return info.param == PathsUnderTest::cpu ? "cpu" : "scalar";
}

}  // namespace vb::testing

// Runs the cases of `suite`, a class derived from OnEachPath, on each path.
#define VB_ON_EACH_PATH(suite)                                                                                       \
  INSTANTIATE_TEST_SUITE_P(, suite,                                                                                  \
                           ::testing::Values(vb::testing::PathsUnderTest::cpu, vb::testing::PathsUnderTest::scalar), \
                           vb::testing::paths_name)
