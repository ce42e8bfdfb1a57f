#include "tracing/otlp_config.h"

#include <gtest/gtest.h>

#include <map>

#include "core/env_lookup.h"

namespace kovra::tracing {
namespace otlp_config_test {

TEST(OtlpConfig, Defaults) {
  auto c = otlp_config_from_env(env_table({}));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->target, "localhost:4317");
  EXPECT_FALSE(c->tls);
  EXPECT_EQ(c->timeout.count(), 10000);
  EXPECT_FALSE(c->gzip);
}

TEST(OtlpConfig, EndpointForms) {
  struct Case {
    const char* value;
    const char* target;
    bool tls;
  };
  const Case cases[] = {
      {"http://127.0.0.1:4317", "127.0.0.1:4317", false},
      {"http://collector.local:4317/", "collector.local:4317", false},
      {"https://collector.example:443/v1/traces", "collector.example:443", true},
      {"https://collector.example", "collector.example:443", true},
      {"http://collector", "collector:80", false},
      {"http://[::1]:4317", "[::1]:4317", false},
      {"[::1]", "[::1]:4317", false},
      {"localhost:5555", "localhost:5555", false},
      {"otel", "otel:4317", false},
  };
  for (const auto& c : cases) {
    auto r = otlp_config_from_env(env_table({{"OTEL_EXPORTER_OTLP_ENDPOINT", c.value}}));
    ASSERT_TRUE(r.ok()) << c.value << ": " << r.error().message();
    EXPECT_EQ(r->target, c.target) << c.value;
    EXPECT_EQ(r->tls, c.tls) << c.value;
  }
}

TEST(OtlpConfig, TracesVariablesWinOverGeneralOnes) {
  auto r = otlp_config_from_env(env_table({
      {"OTEL_EXPORTER_OTLP_ENDPOINT", "http://general:1"},
      {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "http://traces:2"},
      {"OTEL_EXPORTER_OTLP_TIMEOUT", "100"},
      {"OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "2500"},
      {"OTEL_EXPORTER_OTLP_COMPRESSION", "bogus"},  // never read: the traces one is set
      {"OTEL_EXPORTER_OTLP_TRACES_COMPRESSION", "gzip"},
  }));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->target, "traces:2");
  EXPECT_EQ(r->timeout.count(), 2500);
  EXPECT_TRUE(r->gzip);

  // An empty traces variable leaves the general one in force.
  auto g = otlp_config_from_env(env_table({{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://general:1"},
                                       {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", ""},
                                       {"OTEL_EXPORTER_OTLP_COMPRESSION", "none"}}));
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->target, "general:1");
  EXPECT_FALSE(g->gzip);
}

TEST(OtlpConfig, UnusableValuesAreErrorsThatKeepTheValueOut) {
  struct Case {
    const char* name;
    const char* value;
    const char* message;
  };
  const Case cases[] = {
      {"OTEL_EXPORTER_OTLP_ENDPOINT", "ftp://host:1", "OTEL_EXPORTER_OTLP_ENDPOINT must be an http:// or https:// URL"},
      {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "http://user:s3cret@host:1",
       "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT must not carry user credentials"},
      {"OTEL_EXPORTER_OTLP_ENDPOINT", "http://host:99999", "OTEL_EXPORTER_OTLP_ENDPOINT has an invalid port"},
      {"OTEL_EXPORTER_OTLP_ENDPOINT", "http://:4317", "OTEL_EXPORTER_OTLP_ENDPOINT names no host"},
      {"OTEL_EXPORTER_OTLP_ENDPOINT", "http://[::1", "OTEL_EXPORTER_OTLP_ENDPOINT has an unclosed IPv6 address"},
      {"OTEL_EXPORTER_OTLP_ENDPOINT", "http://a b:1", "OTEL_EXPORTER_OTLP_ENDPOINT has an invalid host"},
      {"OTEL_EXPORTER_OTLP_TIMEOUT", "10s",
       "OTEL_EXPORTER_OTLP_TIMEOUT must be a whole number of milliseconds between 1 and 86400000"},
      {"OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "0",
       "OTEL_EXPORTER_OTLP_TRACES_TIMEOUT must be a whole number of milliseconds between 1 and 86400000"},
      {"OTEL_EXPORTER_OTLP_COMPRESSION", "zstd", "OTEL_EXPORTER_OTLP_COMPRESSION must be \"gzip\" or \"none\""},
  };
  for (const auto& c : cases) {
    auto r = otlp_config_from_env(env_table({{c.name, c.value}}));
    ASSERT_FALSE(r.ok()) << c.name << "=" << c.value;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(OtlpConfig, ValueThatIsNotUtf8CountsAsUnset) {
  auto r = otlp_config_from_env(env_table({{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://h\xff:1"}}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->target, "localhost:4317");
}

}  // namespace otlp_config_test
}  // namespace kovra::tracing
