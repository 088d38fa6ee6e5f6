// Commands that ask for an answer, and watching many tables through a filter, on the
// in-process hub. The MQTT paths (a broker that refuses the login or the write) are exercised
// through the telvane command in tests/cli.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>

#include "kessa/table.h"

namespace kessa {
namespace {

constexpr std::chrono::milliseconds kWait{10000};

class CommandTest : public ::testing::Test {
 protected:
  InstanceOptions Client() {
    InstanceOptions o;
    o.role = InstanceRole::kClient;
    return o;
  }
  std::string url_ = "memory://command-test-" + std::to_string(getpid()) + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name();
};

// An owner whose listener clamps "level" to 0..10, as the extension clamps its numbers.
class ClampingOwner {
 public:
  explicit ClampingOwner(const std::string& url) : owner_(url) {
    auto table = owner_.get().GetTable("sim");
    Entry level = table->GetEntry("level");
    level.ForceSetDouble(5);
    level.AddListener(
        [table](const EntryNotification& n) {
          double v = n.value->GetDouble().value_or(NAN);
          double c = std::isnan(v) ? 5 : std::fmin(10, std::fmax(0, v));
          if (c != v) table->GetEntry("level").ForceSetDouble(c);
          table->GetInstance().Flush();
        },
        kNotifyRemote);
    owner_.get().Flush();
  }

 private:
  OwnedInstance owner_;
};

TEST_F(CommandTest, TheOwnerAnswersWithTheValueInForceAlsoWhenNothingChanged) {
  ClampingOwner owner(url_);
  OwnedInstance client(url_, Client());
  Entry level = client.get().GetTable("sim")->GetEntry("level");
  ASSERT_TRUE(WaitForConnection(client.handle(), kWait));
  const struct {
    double sent;
    double in_force;
  } cases[] = {{7, 7}, {7, 7}, {40, 10}, {-1, 0}, {NAN, 5}};
  for (auto c : cases) {
    ASSERT_TRUE(SendCommand(level.GetHandle(), MakeDouble(c.sent)));
    CommandResult r = WaitForCommandResult(level.GetHandle(), kWait);
    ASSERT_EQ(r.outcome, CommandOutcome::kAnswered) << c.sent;
    EXPECT_EQ(r.in_force->GetDouble(), c.in_force) << c.sent;
  }
}

TEST_F(CommandTest, WithoutAnOwnerACommandStaysUnansweredAndAnOfflineOneIsNotSent) {
  OwnedInstance client(url_, Client());
  Entry level = client.get().GetTable("sim")->GetEntry("level");
  ASSERT_TRUE(WaitForConnection(client.handle(), kWait));
  ASSERT_TRUE(SendCommand(level.GetHandle(), MakeDouble(1)));
  EXPECT_EQ(WaitForCommandResult(level.GetHandle(), std::chrono::milliseconds(50)).outcome,
            CommandOutcome::kWaiting);
  SetMemoryLinkUp(client.handle(), false);
  ASSERT_TRUE(SendCommand(level.GetHandle(), MakeDouble(2)));
  EXPECT_EQ(WaitForCommandResult(level.GetHandle(), kWait).outcome, CommandOutcome::kNotSent);
  // Only clients send commands: an owner's write is the value in force already.
  OwnedInstance owner(url_);
  EXPECT_FALSE(
      SendCommand(owner.get().GetTable("sim")->GetEntry("level").GetHandle(), MakeDouble(3)));
}

TEST_F(CommandTest, AFilterWatchesTheSameTableInEveryNamespace) {
  std::vector<std::unique_ptr<OwnedInstance>> owners;
  for (const char* ns : {"", "lab1", "lab2"}) {
    InstanceOptions o;
    o.ns = ns;
    owners.push_back(std::make_unique<OwnedInstance>(url_, o));
    owners.back()
        ->get()
        .GetTable("sim")
        ->GetSubTable("DS_STATE")
        ->GetEntry("alive?")
        .ForceSetBoolean(true);
    owners.back()->get().GetTable("sim")->GetEntry("other").ForceSetBoolean(true);
    owners.back()->get().Flush();
  }
  OwnedInstance watcher(url_, Client());
  EXPECT_FALSE(ShareFilter(watcher.handle(), "+/sim/#/x"));
  EXPECT_FALSE(ShareFilter(watcher.handle(), "a//b"));
  ASSERT_TRUE(ShareFilter(watcher.handle(), "sim/DS_STATE/#"));
  ASSERT_TRUE(ShareFilter(watcher.handle(), "+/sim/DS_STATE/#"));
  ASSERT_TRUE(WaitForConnection(watcher.handle(), kWait));
  EXPECT_EQ(GetEntryNames(watcher.handle()),
            (std::vector<std::string>{"lab1/sim/DS_STATE/alive?", "lab2/sim/DS_STATE/alive?",
                                      "sim/DS_STATE/alive?"}));
}

// A command whose link drops before its answer can never hear it: it is not left waiting.
TEST_F(CommandTest, ACommandWhoseLinkDropsIsNotLeftWaiting) {
  OwnedInstance client(url_, Client());
  Entry level = client.get().GetTable("sim")->GetEntry("level");
  ASSERT_TRUE(WaitForConnection(client.handle(), kWait));
  ASSERT_TRUE(SendCommand(level.GetHandle(), MakeDouble(1)));
  SetMemoryLinkUp(client.handle(), false);
  EXPECT_EQ(WaitForCommandResult(level.GetHandle(), kWait).outcome, CommandOutcome::kLinkLost);
}

}  // namespace
}  // namespace kessa
