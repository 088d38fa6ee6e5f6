#include "kessa/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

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

TEST(ParseUrl, RefusesMalformedUrlsWithAReason) {
  for (const char* bad :
       {"", "tcp://x:1", "mqtt://", "mqtt://:1883", "mqtt://h:0", "mqtt://h:65536", "mqtt://h:12ab",
        "mqtt://h:", "mqtt://[::1", "memory://", "mqtt://u@h:1"}) {
    Settings s;
    std::string error;
    EXPECT_FALSE(ParseUrl(bad, &s, &error)) << bad;
    EXPECT_NE(error.find("expected mqtt://"), std::string::npos) << bad;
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
  const Case cases[] = {{"KESSA_URL", "mqtt://h:x"},  {"KESSA_NAMESPACE", "/lab"},
                        {"KESSA_NAMESPACE", "a/+/b"}, {"KESSA_FLUSH_MS", "0"},
                        {"KESSA_FLUSH_MS", "10ms"},   {"KESSA_PASSWORD_FILE", "/nonexistent"}};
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
  std::ofstream(path) << "s3cret-word\n";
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

}  // namespace
}  // namespace kessa
