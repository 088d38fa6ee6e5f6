// A client whose clock is off, against a real simulator on a real broker: it writes a command's
// deadline on the simulator's clock, learnt from what the simulator sends (kessa-now), so that
// a client 5 s or 30 s ahead still has a command it reported as not done refused later, and one
// 30 s behind still has its commands taken.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "broker.h"
#include "clock_skew.h"
#include "kessa/kessa.h"
#include "kessa/table.h"
#include "kessa/value.h"
#include "process.h"
#include "raw_client.h"
#include "table_state.h"
#include "telvane_run.h"
#include "trace_reader.h"
#include "wait.h"

namespace {

using testing_support::Broker;
using testing_support::Freeze;
using testing_support::HostValue;
using testing_support::RawClient;
using testing_support::StartSim;
using testing_support::TableSettles;
using testing_support::TempDir;
using testing_support::WaitUntil;

constexpr auto kWait = testing_support::kDefaultWait;
const std::string kRoot = "sim/DS_CONTROL/";

TEST(ClockSkew, ACommandsDeadlineRunsOnTheSimulatorsClock) {
  for (int64_t skew_ms : {30'000, 5'000, -30'000}) {
    SCOPED_TRACE("the client's clock off by " + std::to_string(skew_ms) + " ms");
    TempDir dir;
    Broker broker;
    std::string trace = dir.path() + "/trace.jsonl";
    auto sim = StartSim(broker.url(), "", trace, dir);
    RawClient op(broker.port(), "sim/#");
    ASSERT_TRUE(op.WaitFor(kRoot + "alliance/red?", "true", kWait)) << sim->Stderr();

    testing_support::SetClockSkewMs(skew_ms);
    struct Restore {
      ~Restore() { testing_support::SetClockSkewMs(0); }
    } restore;
    auto client = testing_support::TableClient(broker.url());
    ASSERT_TRUE(client);
    kessa::EntryHandle station = kessa::GetEntry(client->handle(), kRoot + "alliance/station");
    kessa::EntryHandle enabled = kessa::GetEntry(client->handle(), kRoot + "mode/enabled?");

    // The simulator's answer to "are you there?", heard live, says its clock, as telvane's
    // question before a write does.
    kessa::EntryHandle beat = kessa::GetEntry(client->handle(), "sim/DS_STATE/heartbeat");
    uint64_t version = kessa::GetEntryVersion(beat);
    op.Publish("sim/DS_STATE/ping", "1", false);
    ASSERT_GT(kessa::WaitForEntryChange(beat, version, kWait), version) << sim->Stderr();

    // A prompt command is taken, whichever way the client's clock is off.
    kessa::SendCommand(station, kessa::MakeDouble(2), std::chrono::milliseconds(3000));
    auto taken = kessa::WaitForCommandResult(station, kWait);
    ASSERT_EQ(taken.outcome, kessa::CommandOutcome::kAnswered) << sim->Stderr();
    EXPECT_EQ(*taken.in_force->GetDouble(), 2) << "refused: " << sim->Stderr();

    // One held up past its deadline (in the frozen simulator's socket) is refused when it
    // finally arrives.
    ASSERT_TRUE(Freeze(sim->pid()));
    kessa::SendCommand(enabled, kessa::MakeBoolean(true), std::chrono::milliseconds(200));
    auto late = kessa::WaitForCommandResult(enabled, std::chrono::milliseconds(600));
    kill(sim->pid(), SIGCONT);
    EXPECT_EQ(late.outcome, kessa::CommandOutcome::kWaiting) << "answered while frozen";
    EXPECT_TRUE(TableSettles(broker.port(), trace, {{"mode/enabled?", "false"}})) << sim->Stderr();
    EXPECT_TRUE(WaitUntil([&] {
      return sim->Stderr().find("past its deadline") != std::string::npos;
    })) << sim->Stderr();
    EXPECT_NE(HostValue(trace, "Enabled"), "1") << "the late enable was obeyed";
  }
}

}  // namespace
