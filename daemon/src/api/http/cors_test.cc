/*
 * Checks the policy through its public calls: which settings end up as any origin, how a list is
 * trimmed and matched, and which headers a preflight and a plain response carry. The policies are
 * built from literal settings, so the process environment has no influence.
 */
#include "api/http/cors.h"

#include <gtest/gtest.h>

namespace kovra::api::http {
namespace cors_test {

TEST(CorsPolicy, SettingsThatMeanAnyOrigin) {
  // The cases reach the empty list by different ways: among them no setting, pieces of nothing but
  // white space or control bytes, a "*" that discards the origin parsed before it, and bytes that
  // are not UTF-8.
  for (std::optional<std::string_view> setting :
       {std::optional<std::string_view>(), std::optional<std::string_view>(""),
        std::optional<std::string_view>(" , ,, "), std::optional<std::string_view>("\x01\x02"),
        std::optional<std::string_view>("https://a.example, *"), std::optional<std::string_view>("\xFF\xFE")}) {
    CorsPolicy p = CorsPolicy::from_setting(setting);
    EXPECT_TRUE(p.any_origin()) << (setting ? *setting : "unset");
    EXPECT_EQ(p.allow_origin("https://whoever").value(), "*");
    EXPECT_EQ(p.allow_origin("").value(), "*");
  }
}

TEST(CorsPolicy, ListIsTrimmedAndComparedExactly) {
  // The second origin is followed by a three-byte Unicode space, which is trimmed; the 0x7F makes
  // the whole last word drop out, not just that byte.
  CorsPolicy p = CorsPolicy::from_setting("  https://a.example ,\thttps://b.example\xE2\x80\x83 , bad\x7F, ");
  EXPECT_EQ(p.origins(), (std::vector<std::string>{"https://a.example", "https://b.example"}));
  EXPECT_EQ(p.allow_origin("https://b.example").value(), "https://b.example");
  EXPECT_FALSE(p.allow_origin("https://B.example"));
  EXPECT_FALSE(p.allow_origin("https://b.example/"));
  EXPECT_FALSE(p.allow_origin(""));
}

TEST(CorsPolicy, HeaderValues) {
  CorsPolicy p = CorsPolicy::from_setting("https://a.example");
  Response pre = p.preflight("https://a.example", 11, true);
  EXPECT_EQ(pre.result(), bhttp::status::ok);
  EXPECT_EQ(pre[bhttp::field::access_control_allow_origin], "https://a.example");
  EXPECT_EQ(pre[bhttp::field::access_control_allow_methods], "GET,POST,OPTIONS");
  EXPECT_EQ(pre[bhttp::field::access_control_allow_headers], "*");
  EXPECT_EQ(pre[bhttp::field::vary], "origin, access-control-request-method, access-control-request-headers");
  EXPECT_EQ(pre.count(bhttp::field::access_control_allow_credentials), 0u);
  EXPECT_EQ(pre.count(bhttp::field::access_control_max_age), 0u);
  Response plain = empty_response(bhttp::status::ok);
  // An origin outside the list still gets Vary; the methods header belongs to preflights.
  p.decorate("https://other.example", plain);
  EXPECT_EQ(plain.count(bhttp::field::access_control_allow_origin), 0u);
  EXPECT_EQ(plain.count(bhttp::field::access_control_allow_methods), 0u);
  EXPECT_EQ(plain[bhttp::field::vary], "origin, access-control-request-method, access-control-request-headers");
}

}  // namespace cors_test
}  // namespace kovra::api::http
