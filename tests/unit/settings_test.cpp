#include "kessa/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <utility>
#include <vector>

#include "process.h"

namespace kessa {
namespace {

TEST(ParseUrl, AcceptsEachTransportForm) {
  struct Case {
    std::string url;
    TransportKind kind;
    std::string host;
    int port;
  };
  const Case cases[] = {
      {"mqtt://127.0.0.1:1883", TransportKind::kMqtt, "127.0.0.1", 1883},
      {"mqtt://localhost", TransportKind::kMqtt, "localhost", 1883},
      {"mqtt://[::1]:1884", TransportKind::kMqtt, "::1", 1884},
      {"mqtts://broker.lan", TransportKind::kMqtts, "broker.lan", 8883},
      {"mqtt://127.0.0.1:1883/", TransportKind::kMqtt, "127.0.0.1", 1883},
  };
  for (const auto& c : cases) {
    Settings s;
    std::string error;
    ASSERT_TRUE(ParseUrl(c.url, &s, &error)) << c.url << ": " << error;
    EXPECT_EQ(s.kind, c.kind);
    EXPECT_EQ(s.host, c.host);
    EXPECT_EQ(s.port, c.port);
  }
  Settings s;
  std::string error;
  ASSERT_TRUE(ParseUrl("memory://bench", &s, &error));
  EXPECT_EQ(s.kind, TransportKind::kMemory);
  EXPECT_EQ(s.hub, "bench");
  EXPECT_EQ(s.Describe(), "memory://bench");
}

// The list is read back from Describe() by a tool that hands its settings on as a URL.
TEST(ParseUrl, ListsBrokersOfOneSchemeInTheirOrder) {
  struct Case {
    std::string url;
    TransportKind kind;
    std::vector<std::pair<std::string, int>> brokers;
    std::string described;
  };
  const Case cases[] = {
      {"mqtt://127.0.0.1:1883,mqtt://127.0.0.1:1884",
       TransportKind::kMqtt,
       {{"127.0.0.1", 1883}, {"127.0.0.1", 1884}},
       "mqtt://127.0.0.1:1883,mqtt://127.0.0.1:1884"},
      {"mqtts://a.lan,mqtts://[::1]:9883/,mqtts://a.lan",
       TransportKind::kMqtts,
       {{"a.lan", 8883}, {"::1", 9883}, {"a.lan", 8883}},
       "mqtts://a.lan:8883,mqtts://[::1]:9883,mqtts://a.lan:8883"},
      {"mqtt://h:1", TransportKind::kMqtt, {{"h", 1}}, "mqtt://h:1"},
  };
  for (const auto& c : cases) {
    Settings s;
    s.more_brokers = {{"left over", 1}};
    std::string error;
    ASSERT_TRUE(ParseUrl(c.url, &s, &error)) << c.url << ": " << error;
    EXPECT_EQ(s.kind, c.kind);
    std::vector<std::pair<std::string, int>> brokers;
    for (const BrokerAddress& b : s.Brokers()) brokers.emplace_back(b.host, b.port);
    EXPECT_EQ(brokers, c.brokers) << c.url;
    EXPECT_EQ(s.Describe(), c.described);
    Settings again;
    ASSERT_TRUE(ParseUrl(s.Describe(), &again, &error)) << error;
    EXPECT_EQ(again.Describe(), c.described);
  }
  // A hub's name is the rest of the URL, commas and all.
  Settings s;
  std::string error;
  ASSERT_TRUE(ParseUrl("memory://a,b", &s, &error));
  EXPECT_EQ(s.hub, "a,b");
}

TEST(ParseUrl, RefusesMalformedUrlsWithAReason) {
  for (const char* bad :
       {"", "tcp://x:1", "mqtt://", "mqtt://:1883", "mqtt://h:0", "mqtt://h:65536", "mqtt://h:12ab",
        "mqtt://h:", "mqtt://[::1", "memory://", "mqtt://u@h:1", "mqtt://a:1,", ",mqtt://a:1",
        "mqtt://a:1,,mqtt://b:2", "mqtt://a:1,mqtts://b:2", "mqtt://a:1,memory://x",
        "mqtt://a:1,mqtt://b:x", "mqtt://a:1, mqtt://b:2", "mqtt://a:1,mqtt://u:pw@b:2"}) {
    Settings s;
    std::string error;
    EXPECT_FALSE(ParseUrl(bad, &s, &error)) << bad;
    EXPECT_NE(error.find("expected mqtt://"), std::string::npos) << bad;
  }
}

TEST(ParseUrl, RefusesALoginInTheUrlWithoutEchoingIt) {
  struct Case {
    const char* url;
    const char* reason;
  };
  const Case cases[] = {{"mqtt://operator:s3cret-word@broker.lan:1883", "KESSA_USERNAME"},
                        {"mqtt://a:1,mqtt://operator:s3cret-word@b:2", "KESSA_USERNAME"},
                        {"mqtts://s3cret-word@h", "KESSA_USERNAME"},
                        {"operator:s3cret-word@broker.lan:1883", "unknown scheme"}};
  for (const auto& c : cases) {
    Settings s;
    std::string error;
    EXPECT_FALSE(ParseUrl(c.url, &s, &error)) << c.url;
    EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

class EnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"KESSA_URL", "KESSA_NAMESPACE", "KESSA_USERNAME", "KESSA_PASSWORD_FILE",
                          "KESSA_CA_FILE", "KESSA_FLUSH_MS"}) {
      unsetenv(v);
    }
  }
};

TEST_F(EnvironmentTest, DefaultsToTheLocalBroker) {
  std::string error;
  auto s = SettingsFromEnvironment(&error);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Describe(), "mqtt://127.0.0.1:1883");
  EXPECT_EQ(s->flush_ms, 100);
}

TEST_F(EnvironmentTest, EachMalformedSettingNamesItsVariable) {
  struct Case {
    const char* variable;
    const char* value;
  };
  testing_support::TempDir dir;
  const Case cases[] = {{"KESSA_URL", "mqtt://h:x"},
                        {"KESSA_URL", "mqtt://a:1,mqtts://b:2"},
                        {"KESSA_NAMESPACE", "/lab"},
                        {"KESSA_NAMESPACE", "a/+/b"},
                        {"KESSA_FLUSH_MS", "0"},
                        {"KESSA_FLUSH_MS", "10ms"},
                        {"KESSA_PASSWORD_FILE", "/nonexistent"}};
  for (const auto& c : cases) {
    SetUp();
    setenv("KESSA_USERNAME", "operator", 1);
    setenv(c.variable, c.value, 1);
    std::string error;
    EXPECT_FALSE(SettingsFromEnvironment(&error)) << c.variable << "=" << c.value;
    EXPECT_EQ(error.rfind(c.variable, 0), 0u) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
  }
}

TEST_F(EnvironmentTest, ReadsThePasswordFromItsFileAndNeverDescribesIt) {
  testing_support::TempDir dir;
  std::string path = dir.path() + "/pw";
  testing_support::WriteSecretFile(path, "s3cret-word\n");
  setenv("KESSA_URL", "mqtt://127.0.0.1:1999", 1);
  setenv("KESSA_USERNAME", "operator", 1);
  setenv("KESSA_PASSWORD_FILE", path.c_str(), 1);
  setenv("KESSA_NAMESPACE", "lab/bench1", 1);
  std::string error;
  auto s = SettingsFromEnvironment(&error);
  ASSERT_TRUE(s) << error;
  EXPECT_EQ(s->password, "s3cret-word");
  EXPECT_EQ(s->ns, "lab/bench1");
  EXPECT_EQ(s->Describe().find("s3cret"), std::string::npos);
}

// Secret and trust files are checked when read: a wrong path, a file any user can read, an
// empty file or a CA file that is no certificate would otherwise mean logging in without a
// password, leaking it, or a TLS set-up that cannot work.
TEST_F(EnvironmentTest, RefusesPasswordAndCaFilesThatCannotBeRight) {
  testing_support::TempDir dir;
  std::string readable = dir.path() + "/readable";
  std::ofstream(readable) << "pw\n";
  chmod(readable.c_str(), 0644);
  std::string empty = dir.path() + "/empty";
  testing_support::WriteSecretFile(empty, "\n");
  std::string good_then_junk = dir.path() + "/mixed.pem";
  {
    // A real certificate (the one the store's own tests trust) followed by a broken block.
    std::string cert = testing_support::ReadFile(TEST_CA_PEM);
    ASSERT_FALSE(cert.empty());
    std::ofstream(good_then_junk)
        << cert << "-----BEGIN CERTIFICATE-----\nbm90\n-----END CERTIFICATE-----\n";
  }
  std::string not_pem = dir.path() + "/ca.pem";
  std::ofstream(not_pem)
      << "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* variable;
    std::string value;
    const char* url;
    const char* reason;
  };
  const Case cases[] = {
      {"KESSA_PASSWORD_FILE", "/nonexistent/pw", "mqtt://h", "cannot read"},
      {"KESSA_PASSWORD_FILE", dir.path(), "mqtt://h", "not a regular file"},
      {"KESSA_PASSWORD_FILE", "/dev/null", "mqtt://h", "not a regular file"},
      {"KESSA_PASSWORD_FILE", readable, "mqtt://h", "every user"},
      {"KESSA_PASSWORD_FILE", empty, "mqtt://h", "no password"},
      {"KESSA_CA_FILE", "/nonexistent/ca.pem", "mqtts://h", "cannot read"},
      {"KESSA_CA_FILE", not_pem, "mqtts://h", "PEM certificates"},
      {"KESSA_CA_FILE", good_then_junk, "mqtts://h", "PEM certificates"},
      {"KESSA_CA_FILE", dir.path(), "mqtts://h", "not a regular file"},
      {"KESSA_CA_FILE", not_pem, "mqtt://h", "not mqtts://"},
  };
  for (const auto& c : cases) {
    SetUp();
    setenv("KESSA_URL", c.url, 1);
    setenv("KESSA_USERNAME", "operator", 1);
    setenv(c.variable, c.value.c_str(), 1);
    std::string error;
    EXPECT_FALSE(SettingsFromEnvironment(&error)) << c.variable << "=" << c.value;
    EXPECT_EQ(error.rfind(c.variable, 0), 0u) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace kessa
