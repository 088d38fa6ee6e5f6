/*
 * Pins down the text form of values and the mapping between topics and names. Payloads are checked
 * in both directions: text to a typed value, value to text, and doubles through both in turn. The
 * getters are checked to return nothing rather than convert between types. The topic cases cover
 * joining a namespace, stripping it again, and refusing names that are malformed or lie outside
 * it.
 */
#include "kessa/codec.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>

namespace kessa {
namespace {

TEST(PayloadCodec, DecodesEachPayloadToItsType) {
  struct Case {
    std::string payload;
    ValueType type;
    double number;  // for doubles
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Numbers out of range stay doubles: 1e999 becomes infinity and 1e-400 becomes zero. Near misses
  // such as "True", "+1", "0x10" or a number with a space beside it are strings, kept unchanged.
  const Case cases[] = {
      {"true", ValueType::kBoolean, 0},       {"false", ValueType::kBoolean, 0},
      {"50", ValueType::kDouble, 50},         {"-0", ValueType::kDouble, -0.0},
      {"2.5", ValueType::kDouble, 2.5},       {"1e308", ValueType::kDouble, 1e308},
      {"5e-324", ValueType::kDouble, 5e-324}, {"1e-400", ValueType::kDouble, 0.0},
      {"1e999", ValueType::kDouble, inf},     {"-1e999", ValueType::kDouble, -inf},
      {"inf", ValueType::kDouble, inf},       {"-inf", ValueType::kDouble, -inf},
      {"Infinity", ValueType::kDouble, inf},  {"True", ValueType::kString, 0},
      {" 1", ValueType::kString, 0},          {"1 ", ValueType::kString, 0},
      {"+1", ValueType::kString, 0},          {"", ValueType::kString, 0},
      {"0x10", ValueType::kString, 0},        {"1,5", ValueType::kString, 0},
      {"\xff\xfe", ValueType::kString, 0},    {"on", ValueType::kString, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("payload '" + c.payload + "'");
    auto v = DecodePayload(c.payload);
    // A wrong type has to end the test here, since the getters below are dereferenced without a
    // check.
    ASSERT_EQ(v->type(), c.type);
    if (c.type == ValueType::kDouble) {
      // Comparing bits tells -0.0 from 0.0, which == treats as equal.
      EXPECT_EQ(std::bit_cast<uint64_t>(*v->GetDouble()), std::bit_cast<uint64_t>(c.number));
    }
    if (c.type == ValueType::kString) {
      EXPECT_EQ(*v->GetString(), c.payload);
    }
    if (c.type == ValueType::kBoolean) {
      EXPECT_EQ(*v->GetBoolean(), c.payload == "true");
    }
  }
  // NaN stands apart from the table because it has many bit patterns and never equals itself.
  auto nan = DecodePayload("nan");
  ASSERT_TRUE(nan->IsDouble());
  EXPECT_TRUE(std::isnan(*nan->GetDouble()));
}

TEST(PayloadCodec, EncodesShortestRoundTripAndSpecialValues) {
  EXPECT_EQ(EncodePayload(*MakeBoolean(true)), "true");
  EXPECT_EQ(EncodePayload(*MakeBoolean(false)), "false");
  EXPECT_EQ(EncodePayload(*MakeDouble(50.0)), "50");
  EXPECT_EQ(EncodePayload(*MakeDouble(0.1)), "0.1");
  EXPECT_EQ(EncodePayload(*MakeDouble(-0.0)), "-0");
  EXPECT_EQ(EncodePayload(*MakeDouble(std::nan(""))), "nan");
  // The sign of a NaN is dropped, while that of zero and infinity is kept.
  EXPECT_EQ(EncodePayload(*MakeDouble(-std::nan(""))), "nan");
  EXPECT_EQ(EncodePayload(*MakeDouble(std::numeric_limits<double>::infinity())), "inf");
  EXPECT_EQ(EncodePayload(*MakeDouble(-std::numeric_limits<double>::infinity())), "-inf");
  EXPECT_EQ(EncodePayload(*MakeString("teleop")), "teleop");
  // Every double survives the trip through text bit for bit.
  for (double d : {1.0 / 3.0, 16.666666666666668, 5e-324, 1.7976931348623157e308, -2.5e-10}) {
    // Plain equality is enough here: none of these values is zero or NaN, so equal means the same
    // bits.
    EXPECT_EQ(*DecodePayload(EncodePayload(*MakeDouble(d)))->GetDouble(), d);
  }
}

TEST(ValueGetters, YieldNothingForAnotherType) {
  auto b = MakeBoolean(true, 7);
  EXPECT_EQ(b->arg(), 7u);
  EXPECT_FALSE(b->GetDouble().has_value());
  EXPECT_FALSE(MakeDouble(1.0)->GetBoolean().has_value());
  // A string that looks like a number is still not converted.
  EXPECT_FALSE(MakeString("1")->GetDouble().has_value());
  EXPECT_FALSE(Value().GetBoolean().has_value());
}

TEST(TopicMapping, JoinsNamespaceAndRejectsMalformedTopics) {
  EXPECT_EQ(TopicForName("", "sim/DS_CONTROL/mode/enabled?"), "sim/DS_CONTROL/mode/enabled?");
  EXPECT_EQ(TopicForName("lab/a", "sim/x"), "lab/a/sim/x");
  EXPECT_EQ(NameForTopic("", "sim/DS_CONTROL/timing_hz"), "sim/DS_CONTROL/timing_hz");
  EXPECT_EQ(NameForTopic("lab/a", "lab/a/sim/x"), "sim/x");
  using namespace std::string_literals;
  // The s suffix keeps the length of each literal, so the last case really contains its NUL; as a
  // plain C string it would end at "sim/a" and be valid.
  for (const std::string& bad : {""s, "/"s, "/sim/x"s, "sim/x/"s, "sim//x"s, "sim/a+b"s, "sim/+/x"s,
                                 "sim/#"s, "#"s, "sim/a\0b"s}) {
    EXPECT_FALSE(NameForTopic("", bad).has_value()) << bad;
  }
  // Characters that sort below the forbidden ones are plain key characters.
  EXPECT_EQ(NameForTopic("", "sim/a b-c.d,e!"), "sim/a b-c.d,e!");
  // The namespace has to match as a whole segment: "labx" merely begins with "lab". The next case
  // leaves no name once the namespace is taken away.
  EXPECT_FALSE(NameForTopic("lab", "labx/sim").has_value());
  EXPECT_FALSE(NameForTopic("lab", "lab").has_value());
  EXPECT_FALSE(NameForTopic("lab", "other/sim/x").has_value());
  EXPECT_FALSE(IsValidKey("a+b"));
  EXPECT_FALSE(IsValidKey("a#"));
  // The explicit length of 3 carries the NUL and the b behind it into the string.
  EXPECT_FALSE(IsValidKey(std::string("a\0b", 3)));
  EXPECT_TRUE(IsValidKey("enabled?"));
}

}  // namespace
}  // namespace kessa
