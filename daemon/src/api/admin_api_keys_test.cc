// POST "/admin/api-keys" over loopback: the admin check and the key set.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>

#include "api/admin_api_keys.h"
#include "api/control_router.h"
#include "api/control_router_test_support.h"
#include "api/http/test_client.h"
#include "wire/caller_texts.h"

namespace kovra::api {
namespace admin_api_keys_test {

using http::bhttp::status;
using http::bhttp::verb;
using http::testing::ClientResponse;

// Sends one request on a fresh connection and blocks until the whole response is read. With admin
// none the header is left out; an empty text sends it with an empty value, which is a different
// case for the handler.
ClientResponse post_keys(uint16_t port, const std::string& body, std::optional<std::string> admin,
                         const std::string& content_type = "application/json") {
  namespace asio = boost::asio;
  asio::io_context ioc;
  asio::ip::tcp::socket s(ioc);
  s.connect({asio::ip::address_v4::loopback(), port});
  http::bhttp::request<http::bhttp::string_body> req(verb::post, "/admin/api-keys", 11);
  req.set(http::bhttp::field::host, "127.0.0.1");
  req.set(http::bhttp::field::content_type, content_type);
  if (admin) req.set("X-Kovra-Admin", *admin);
  req.body() = body;
  // Sets Content-Length from the body, so it must follow the body's assignment.
  req.prepare_payload();
  http::bhttp::write(s, req);
  boost::beast::flat_buffer buf;
  ClientResponse res;
  http::bhttp::read(s, buf, res);
  return res;
}

class AdminApiKeysTest : public testing::ControlRouterTest {
 protected:
  AdminApiKeysTest()
      : ControlRouterTest(testing::per_test_file("admin_reputation")) {}

  // Takes the set's lock without waiting. The handler leaves its lock scope before it replies, so
  // once post_keys has returned the lock is free.
  std::size_t key_count() { return state_.api_keys->try_lock().value()->size(); }
};

TEST_F(AdminApiKeysTest, WithoutAnAdminKeyEveryRequestIs501WithAnEmptyBody) {
  for (const std::optional<std::string>& header : {std::optional<std::string>{}, std::optional<std::string>{""},
                                                   std::optional<std::string>{"anything"}}) {
    auto res = post_keys(port(), R"({"key":"k1"})", header);
    EXPECT_EQ(res.result(), status::not_implemented);
    EXPECT_EQ(res.body(), "");
  }
  EXPECT_EQ(key_count(), 0u);
  // The body is read first, whatever the admin setting.
  EXPECT_EQ(post_keys(port(), "not json", "x").result(), status::bad_request);
  // {} is a valid body, so the content type alone decides here, and it is refused ahead of the
  // 501.
  EXPECT_EQ(post_keys(port(), "{}", "x", "text/plain").result(), status::unsupported_media_type);
}

TEST_F(AdminApiKeysTest, TheAdminAddsGivenAndGeneratedKeys) {
  state_.admin_key = "s3cret Admin";
  // One key from the start lets the count show both a key added and a key lost by a refused
  // request.
  state_.api_keys->try_lock().value()->insert("start-key");
  // Refused: missing, another case, a prefix, longer, a byte outside
  // printable ASCII; the set stays as it was.
  for (const std::optional<std::string>& header :
       {std::optional<std::string>{}, std::optional<std::string>{"S3CRET ADMIN"}, std::optional<std::string>{"s3cret"},
        std::optional<std::string>{"s3cret Admin!"}, std::optional<std::string>{"s3cr\xc3\xa9t Admin"}}) {
    auto res = post_keys(port(), R"({"key":"k1"})", header);
    EXPECT_EQ(res.result(), status::unauthorized) << header.value_or("(none)");
    EXPECT_EQ(res.body(), "");
  }
  EXPECT_EQ(key_count(), 1u);

  // The doubled backslash sends the JSON escape \t, which decodes to a tab; the blanks at both
  // ends are trimmed before the insert.
  auto given = post_keys(port(), "{\"key\":\"  my-key\\t\"}", "s3cret Admin");
  EXPECT_EQ(given.result(), status::ok);
  EXPECT_EQ(given.body(), R"({"key":"my-key","ok":true,"total_keys":2})");
  // The same key again: still 200, the count unchanged.
  EXPECT_EQ(post_keys(port(), R"({"key":"my-key"})", "s3cret Admin").body(), R"({"key":"my-key","ok":true,"total_keys":2})");

  std::set<std::string> generated;
  std::size_t total = 2;
  // Absent, null, empty and blank after decoding \n lead to a generated key, so total goes from 2
  // to 6.
  for (const char* body : {"{}", R"({"key":null})", R"({"key":""})", R"({"key":" \n "})"}) {
    auto res = post_keys(port(), body, "s3cret Admin");
    ASSERT_EQ(res.result(), status::ok) << body;
    const json::JsonValue v = testing::parse_json(res.body());
    const std::string& key = v.find("key")->as_string();
    // 3 characters of prefix and 32 drawn ones.
    EXPECT_EQ(key.size(), 35u);
    EXPECT_EQ(key.rfind(kApiKeyPrefix, 0), 0u) << key;
    // The search starts at 3 because the prefix holds a dash, which is outside the alphabet.
    EXPECT_EQ(key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 3),
              std::string::npos)
        << key;
    EXPECT_EQ(v.find("total_keys")->as_u64(), ++total);
    generated.insert(key);
  }
  EXPECT_EQ(generated.size(), 4u);
  EXPECT_EQ(key_count(), total);
  EXPECT_TRUE(state_.api_keys->try_lock().value()->contains("my-key"));
  // A number is refused while the body is read, so the set is not touched.
  EXPECT_EQ(post_keys(port(), R"({"key":5})", "s3cret Admin").result(), status::unprocessable_entity);
}

// Even the admin cannot make the set grow without bound: a key longer than
// its bound is refused as a body that does not fit, and a full set takes
// no new key (a key it holds is still answered as added).
TEST_F(AdminApiKeysTest, KeyLengthAndKeyCountAreBounded) {
  state_.admin_key = "s3cret Admin";
  const std::string at_bound(wire::kMaxApiKeyBytes, 'k');
  // One more k after the 256 makes 257. The opening {"key":" takes 8 columns, so the text ends at
  // column 265 and its closing quote is column 266, as the message says.
  auto too_long = post_keys(port(), R"({"key":")" + at_bound + R"(k"})", "s3cret Admin");
  EXPECT_EQ(too_long.result(), status::unprocessable_entity);
  EXPECT_EQ(too_long.body(),
            "Failed to deserialize the JSON body into the target type: key: invalid length 257, expected a string of "
            "at most 256 bytes at line 1 column 266");
  EXPECT_EQ(post_keys(port(), R"({"key":")" + std::string(2'000'000, 'k') + R"("})", "s3cret Admin").result(),
            status::unprocessable_entity);
  EXPECT_EQ(key_count(), 0u);
  EXPECT_EQ(post_keys(port(), R"({"key":")" + at_bound + R"("})", "s3cret Admin").result(), status::ok);

  {
    auto keys = state_.api_keys->try_lock().value();
    // The set already holds the 256-byte key, so this adds filler-1 to filler-4095 and reaches
    // 4096. The braces release the lock before the next request needs it.
    for (size_t i = keys->size(); i < kMaxApiKeys; ++i) keys->insert("filler-" + std::to_string(i));
  }
  for (const char* body : {R"({"key":"one-more"})", "{}"}) {
    auto full = post_keys(port(), body, "s3cret Admin");
    EXPECT_EQ(full.result(), status::unprocessable_entity) << body;
    EXPECT_EQ(full.body(),
              "Failed to deserialize the JSON body into the target type: key: the API key set is full: at most 4096 "
              "keys");
  }
  EXPECT_EQ(key_count(), kMaxApiKeys);
  // at_bound was added before the set filled up, so contains lets it through and the count stays.
  EXPECT_EQ(post_keys(port(), R"({"key":")" + at_bound + R"("})", "s3cret Admin").result(), status::ok);
  EXPECT_EQ(key_count(), kMaxApiKeys);
}

// The characters of generated keys are spread evenly over the 62.
TEST(GeneratedApiKeys, UseTheWholeAlphabetEvenly) {
  std::map<char, int> seen;
  constexpr int kKeys = 2000;  // 64000 characters, about 1032 of each
  for (int i = 0; i < kKeys; ++i) {
    const std::string key = generate_api_key();
    for (char c : key.substr(kApiKeyPrefix.size())) ++seen[c];
  }
  EXPECT_EQ(seen.size(), 62u);
  for (const auto& [c, n] : seen) {
    // A character's count has a mean of 1032 and a standard deviation of about 32, so both limits
    // lie over seven deviations away. Taking six random bits modulo 62 instead would give two
    // characters about 2000 each and fail the upper limit.
    EXPECT_GT(n, 800) << c;
    EXPECT_LT(n, 1300) << c;
  }
}

}  // namespace admin_api_keys_test
}  // namespace kovra::api
