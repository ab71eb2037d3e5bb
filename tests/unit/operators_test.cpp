#include <gtest/gtest.h>

#include "core/operators.h"

namespace drcom = ronavi::drcom;

TEST(Operators, TableAliasesAndJoinedNames) {
  ASSERT_EQ(drcom::operator_table().size(), 4u);
  // The extra parentheses keep the preprocessor from splitting the braced pair at its commas into
  // more macro arguments.
  EXPECT_EQ(drcom::operator_table()[1], (std::pair<std::string, std::string>{"校园电信", "@dx"}));
  EXPECT_STREQ(drcom::DEFAULT_OPERATOR, "校园用户");
  // Six names against four table rows: the last two are aliases, accepted as known without a row
  // of their own.
  EXPECT_EQ(drcom::operators_joined(), "校园用户/校园电信/校园联通/校园其他/中国移动/中国广电");
  EXPECT_TRUE(drcom::is_known_operator("中国广电"));
  EXPECT_TRUE(drcom::is_known_operator("校园联通"));
  EXPECT_FALSE(drcom::is_known_operator("中国电信"));
  EXPECT_FALSE(drcom::is_known_operator(""));
}

TEST(Operators, CanonicalNameAndSuffix) {
  struct Case {
    const char* op;
    const char* canonical;
    const char* suffix;
  };
  const Case cases[] = {
      {"校园用户", "校园用户", ""}, {"校园电信", "校园电信", "@dx"},  {"校园联通", "校园联通", "@lt"},
      {"校园其他", "校园其他", ""}, {"中国移动", "校园其他", ""},     {"中国广电", "校园其他", ""},
      {"", "校园用户", ""},         {"别的运营商", "别的运营商", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(drcom::canonical_operator(c.op), c.canonical) << c.op;
    EXPECT_EQ(drcom::operator_suffix(c.op), c.suffix) << c.op;
  }
}

TEST(MaskUid, LongValuesShowFirstAndLastFour) {
  // Eight characters stay whole; nine is the first length to be cut, so 123456789 loses only its
  // 5.
  const std::pair<const char*, const char*> cases[] = {
      {"12345678", "12345678"},
      {"123456789", "1234\u20266789"},
      {"202312345678", "2023\u20265678"},
      {"  202312345678\n", "2023\u20265678"},  // trimmed first
      {" 1234 ", "1234"},
      {"", ""},
      {"张三李四王五赵六钱", "张三李四\u2026五赵六钱"},  // code points, not bytes
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(drcom::mask_uid(in), out) << in;
}

TEST(ScrubUids, MasksRunsOfTenToFourteenDigits) {
  const std::pair<const char*, const char*> cases[] = {
      {"已登录 · 2023123456", "已登录 · 2023\u20263456"},
      {"uid=123456789 stays", "uid=123456789 stays"},
      {"a12345678901234b", "a1234\u20261234b"},
      // 20 digits: one account of 14, then 6 digits too short to be one.
      {"12345678901234567890", "1234\u20261234567890"},
      // 25 digits: 14, then the remaining 11 form a second account.
      {"1234567890123456789012345",
       "1234\u20261234"
       "5678\u20262345"},
      {"1234567890 and 0987654321", "1234\u20267890 and 0987\u20264321"},
      // Other scripts' decimal digits: Arabic-Indic and full-width.
      {"\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668\u0669\u0660",
       "\u0661\u0662\u0663\u0664\u2026\u0667\u0668\u0669\u0660"},
      {"学号１２３４５６７８９０１２", "学号１２３４\u2026９０１２"},
      // Superscripts and circled numbers are not decimal digits.
      {"\u00b2\u00b2\u00b2\u00b2\u00b2\u00b2\u00b2\u00b2\u00b2\u00b2",
       "\u00b2\u00b2\u00b2\u00b2\u00b2\u00b2\u00b2\u00b2\u00b2\u00b2"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(drcom::scrub_uids(in), out) << in;
}

TEST(ScrubUids, DecimalDigitTable) {
  for (char32_t c : {U'0', U'9', U'\u0660', U'\u09E6', U'\uFF19', U'\U0001D7CE', U'\U0001FBF9'})
    EXPECT_TRUE(drcom::is_decimal_digit(c)) << static_cast<unsigned>(c);
  // '/' and ':' are the ASCII neighbours of '0' and '9', catching an off-by-one range; U+0F2A is a
  // Tibetan half digit, numeric but not decimal.
  for (char32_t c : {U'a', U'/', U':', U'\u00B2', U'\u2460', U'\u4E00', U'\u0F2A', U'\U0010FFFF'})
    EXPECT_FALSE(drcom::is_decimal_digit(c)) << static_cast<unsigned>(c);
}
