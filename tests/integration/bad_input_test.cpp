// Any client may write any bytes to any entry: whatever arrives, the control table ends up
// holding values of its own types that the rules accept, and the host agrees with it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <charconv>
#include <map>
#include <memory>

#include "broker.h"
#include "process.h"
#include "raw_client.h"
#include "trace_reader.h"
#include "wait.h"

namespace {

using testing_support::Broker;
using testing_support::LastHostValues;
using testing_support::Process;
using testing_support::RawClient;
using testing_support::TempDir;
using testing_support::WaitUntil;

constexpr auto kWait = testing_support::kDefaultWait;
const std::string kRoot = "sim/DS_CONTROL/";
const char* const kBooleans[] = {"mode/teleop?",  "mode/auto?",  "mode/test?",
                                 "mode/enabled?", "mode/estop?", "alliance/red?"};
const char* const kNumbers[] = {"timing_hz", "alliance/station"};

std::optional<double> Number(const std::string& payload) {
  double d = 0;
  auto [ptr, ec] = std::from_chars(payload.data(), payload.data() + payload.size(), d);
  if (ec != std::errc() || ptr != payload.data() + payload.size()) return std::nullopt;
  return d;
}

class BadInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = std::make_unique<Process>(
        std::vector<std::string>{VEXA_SIM_PATH, "--quiet", "--extension", TELVANE_EXTENSION_PATH,
                                 "--trace", trace_},
        std::map<std::string, std::string>{{"KESSA_URL", broker_.url()}}, dir_.path() + "/sim");
    client_ = std::make_unique<RawClient>(broker_.port(), "sim/#");
    ASSERT_TRUE(client_->WaitConnected(kWait));
    ASSERT_TRUE(client_->WaitFor(kRoot + "alliance/red?", "true", kWait)) << sim_->Stderr();
  }
  void TearDown() override {
    client_.reset();
    auto status = sim_->Stop(SIGTERM, std::chrono::milliseconds(5000));
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << sim_->Stderr();
  }
  // Everything published before it has been handled once this comes back: an accepted rate
  // that no earlier message carried, then a refused one, which is answered with that rate.
  void Barrier() {
    std::string marker = std::to_string(37 + ++barriers_) + ".25";
    client_->Publish(kRoot + "timing_hz", marker);
    client_->Publish(kRoot + "timing_hz", "not a rate");
    ASSERT_TRUE(client_->WaitFor(kRoot + "timing_hz", marker, kWait));
  }

  int barriers_ = 0;
  TempDir dir_;
  Broker broker_;
  std::string trace_ = dir_.path() + "/trace.jsonl";
  std::unique_ptr<Process> sim_;
  std::unique_ptr<RawClient> client_;
};

TEST_F(BadInputTest, EveryEntryTimesEveryKindOfJunkLeavesAnAcceptedState) {
  const std::string junk[] = {
      "abc",          "1",      "true",   "",     std::string(64 * 1024, 'x'),
      "\xff\xfe\xc3", "nan",    "inf",    "-inf", "-0",
      "1e308",        "5e-324", "1e-400", " 1 ",  " true"};
  std::vector<std::string> keys(std::begin(kBooleans), std::end(kBooleans));
  keys.insert(keys.end(), std::begin(kNumbers), std::end(kNumbers));
  for (const auto& payload : junk) {
    for (const auto& key : keys) client_->Publish(kRoot + key, payload);
  }
  Barrier();
  ASSERT_TRUE(sim_->Running());

  std::map<std::string, std::string> entry;
  for (const auto& key : keys) entry[key] = client_->Last(kRoot + key).value_or("<none>");
  for (const char* key : kBooleans) {
    EXPECT_TRUE(entry[key] == "true" || entry[key] == "false") << key << " = " << entry[key];
  }
  int modes = (entry["mode/teleop?"] == "true") + (entry["mode/auto?"] == "true") +
              (entry["mode/test?"] == "true");
  EXPECT_EQ(modes, 1);
  if (entry["mode/estop?"] == "true") {
    EXPECT_EQ(entry["mode/enabled?"], "false");
  }
  auto rate = Number(entry["timing_hz"]);
  auto station = Number(entry["alliance/station"]);
  ASSERT_TRUE(rate && station) << entry["timing_hz"] << " " << entry["alliance/station"];
  EXPECT_TRUE(*rate >= 1 && *rate <= 100);
  EXPECT_TRUE(*station >= 1 && *station <= 3);

  // The host was told what the entries show.
  auto host = LastHostValues(trace_);
  auto flag = [](const std::string& b) { return b == "true" ? "1" : "0"; };
  EXPECT_EQ(host["VEXA_SetDriverStationAutonomous"], flag(entry["mode/auto?"]));
  EXPECT_EQ(host["VEXA_SetDriverStationTest"], flag(entry["mode/test?"]));
  EXPECT_EQ(host["VEXA_SetDriverStationEnabled"], flag(entry["mode/enabled?"]));
  EXPECT_EQ(host["VEXA_SetDriverStationEStop"], flag(entry["mode/estop?"]));
  int id = (entry["alliance/red?"] == "true" ? 0 : 3) + static_cast<int>(*station) - 1;
  EXPECT_EQ(host["VEXA_SetDriverStationAllianceStationId"], std::to_string(id))
      << "station " << entry["alliance/station"] << ", red? " << entry["alliance/red?"];

  // And control still works.
  client_->Publish(kRoot + "mode/estop?", "false");
  client_->Publish(kRoot + "mode/enabled?", "true");
  EXPECT_TRUE(client_->WaitFor(kRoot + "mode/enabled?", "true", kWait));
}

TEST_F(BadInputTest, AMessageOverTheBrokersLimitIsRefusedAndChangesNothing) {
  {
    RawClient big(broker_.port(), "");
    ASSERT_TRUE(big.WaitConnected(kWait));
    big.Publish(kRoot + "mode/enabled?", std::string(2 * 1024 * 1024, 't'));
  }
  Barrier();
  EXPECT_EQ(client_->Last(kRoot + "mode/enabled?"), "false");
  // The extension never heard of it: no push reached the host.
  EXPECT_EQ(LastHostValues(trace_).count("VEXA_SetDriverStationEnabled"), 0u);
  ASSERT_TRUE(sim_->Running());
}

// Two simulators with different namespaces on one broker never see each other's table.
TEST(Namespaces, TwoSimulatorsOnOneBrokerDoNotAffectEachOther) {
  Broker broker;
  TempDir dir;
  auto start = [&](const std::string& ns) {
    return std::make_unique<Process>(
        std::vector<std::string>{VEXA_SIM_PATH, "--quiet", "--extension", TELVANE_EXTENSION_PATH},
        std::map<std::string, std::string>{{"KESSA_URL", broker.url()}, {"KESSA_NAMESPACE", ns}},
        dir.path() + "/" + ns);
  };
  auto a = start("bench-a");
  auto b = start("bench-b");
  RawClient client(broker.port(), "#");
  ASSERT_TRUE(client.WaitConnected(kWait));
  ASSERT_TRUE(client.WaitFor("bench-a/" + kRoot + "mode/enabled?", "false", kWait));
  ASSERT_TRUE(client.WaitFor("bench-b/" + kRoot + "mode/enabled?", "false", kWait));
  EXPECT_FALSE(client.Last(kRoot + "mode/enabled?").has_value());
  client.Publish("bench-a/" + kRoot + "alliance/station", "9");
  ASSERT_TRUE(client.WaitFor("bench-a/" + kRoot + "alliance/station", "3", kWait));
  client.Publish("bench-b/" + kRoot + "timing_hz", "250");
  ASSERT_TRUE(client.WaitFor("bench-b/" + kRoot + "timing_hz", "100", kWait));
  EXPECT_EQ(client.Last("bench-b/" + kRoot + "alliance/station"), "1");
  EXPECT_EQ(client.Last("bench-a/" + kRoot + "timing_hz"), "50");
  for (auto* p : {a.get(), b.get()}) {
    auto status = p->Stop(SIGTERM, std::chrono::milliseconds(5000));
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  }
}

}  // namespace
