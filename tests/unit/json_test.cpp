#include <gtest/gtest.h>

#include "base/json.h"

using ronavi::Json;
namespace json = ronavi::json;

TEST(JsonWriter, PrettyAndCompactForms) {
  Json v = Json::object();
  v["a"] = 1;
  v["b"] = Json::array({true, nullptr, "x"});
  v["c"] = Json::object();
  v["d"] = "网络";
  EXPECT_EQ(json::dump_pretty(v),
            "{\n  \"a\": 1,\n  \"b\": [\n    true,\n    null,\n    \"x\"\n  ],\n  \"c\": {},\n  \"d\": \"网络\"\n}");
  EXPECT_EQ(json::dump_compact(v), "{\"a\": 1, \"b\": [true, null, \"x\"], \"c\": {}, \"d\": \"网络\"}");
  EXPECT_EQ(json::dump_compact(v, true),
            "{\"a\": 1, \"b\": [true, null, \"x\"], \"c\": {}, \"d\": \"\\u7f51\\u7edc\"}");
}

TEST(JsonWriter, EscapesControlsAndAstralPlane) {
  Json s = std::string("q\"\\\n\x01/\xF0\x9F\x98\x80");
  EXPECT_EQ(json::dump_compact(s), "\"q\\\"\\\\\\n\\u0001/\xF0\x9F\x98\x80\"");
  EXPECT_EQ(json::dump_compact(s, true), "\"q\\\"\\\\\\n\\u0001/\\ud83d\\ude00\"");
  // Invalid UTF-8 is replaced, never copied raw into a file.
  EXPECT_EQ(json::dump_compact(Json(std::string("a\xFF"))), "\"a\xEF\xBF\xBD\"");
}

TEST(JsonWriter, UnorderedEquality) {
  auto a = json::parse(R"({"x":1,"y":[1,2]})");
  auto b = json::parse(R"({"y":[1,2],"x":1})");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(json::equal_unordered(*a, *b));
  EXPECT_FALSE(json::parse("{bad"));
}
