// A broker opened with a password file and an ACL: anonymous clients are refused, a logged-in
// user outside the ACL cannot drive the robot, and the simulator's password shows nowhere.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "access_config.h"
#include "broker.h"
#include "process.h"
#include "raw_client.h"
#include "trace_reader.h"
#include "wait.h"

namespace {

using testing_support::Broker;
using testing_support::kSimPassword;
using testing_support::LastHostValues;
using testing_support::MakeAccessConfig;
using testing_support::Process;
using testing_support::RawClient;
using testing_support::ReadFile;
using testing_support::RetainedSnapshot;
using testing_support::TempDir;
using testing_support::WaitUntil;
using testing_support::WriteSecretFile;

constexpr auto kWait = testing_support::kDefaultWait;
const std::string kRoot = "sim/DS_CONTROL/";
class AccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteSecretFile(password_file_, std::string(kSimPassword) + "\n");
    broker_ = std::make_unique<Broker>(MakeAccessConfig(dir_));
    sim_ = std::make_unique<Process>(
        std::vector<std::string>{VEXA_SIM_PATH, "--extension", TELVANE_EXTENSION_PATH, "--trace",
                                 trace_},
        std::map<std::string, std::string>{{"KESSA_URL", broker_->url()},
                                           {"KESSA_USERNAME", "sim"},
                                           {"KESSA_PASSWORD_FILE", password_file_}},
        dir_.path() + "/sim");
    alice_ = std::make_unique<RawClient>(broker_->port(), "sim/#", "alice", "alice-pw");
    ASSERT_TRUE(alice_->WaitConnected(kWait));
    ASSERT_TRUE(alice_->WaitFor(kRoot + "alliance/red?", "true", kWait)) << sim_->Stderr();
  }
  void TearDown() override {
    alice_.reset();
    auto status = sim_->Stop(SIGTERM, std::chrono::milliseconds(5000));
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << sim_->Stderr();
  }
  // A quiet simulator that logs in as `user` and publishes below the namespace `ns`.
  std::unique_ptr<Process> StartSimulator(const std::string& user, const std::string& file,
                                          const std::string& ns, const std::string& log_name) {
    return std::make_unique<Process>(
        std::vector<std::string>{VEXA_SIM_PATH, "--quiet", "--extension", TELVANE_EXTENSION_PATH},
        std::map<std::string, std::string>{{"KESSA_URL", broker_->url()},
                                           {"KESSA_USERNAME", user},
                                           {"KESSA_PASSWORD_FILE", file},
                                           {"KESSA_NAMESPACE", ns}},
        dir_.path() + "/" + log_name);
  }
  // Alice's earlier writes have been handled once a refused rate comes back as her marker.
  void Barrier(const std::string& marker) {
    alice_->Publish(kRoot + "timing_hz", marker);
    alice_->Publish(kRoot + "timing_hz", "not a rate");
    ASSERT_TRUE(alice_->WaitFor(kRoot + "timing_hz", marker, kWait));
  }

  TempDir dir_;
  std::string password_file_ = dir_.path() + "/sim-password";
  std::string trace_ = dir_.path() + "/trace.jsonl";
  std::unique_ptr<Broker> broker_;
  std::unique_ptr<Process> sim_;
  std::unique_ptr<RawClient> alice_;
};

TEST_F(AccessTest, OnlyUsersTheAclNamesMayDriveTheRobot) {
  RawClient anonymous(broker_->port(), "sim/#");
  ASSERT_TRUE(WaitUntil([&] { return anonymous.ConnectResult().has_value(); }));
  EXPECT_NE(anonymous.ConnectResult(), 0) << "an anonymous client was let in";

  RawClient wrong(broker_->port(), "sim/#", "alice", "not-her-password");
  ASSERT_TRUE(WaitUntil([&] { return wrong.ConnectResult().has_value(); }));
  EXPECT_NE(wrong.ConnectResult(), 0);

  // Bob may read, Mallory is not in the ACL at all: neither write reaches the extension.
  for (const auto& [user, password] :
       {std::pair<std::string, std::string>{"bob", "bob-pw"}, {"mallory", "mallory-pw"}}) {
    RawClient client(broker_->port(), "sim/#", user, password);
    ASSERT_TRUE(client.WaitConnected(kWait)) << user;
    client.Publish(kRoot + "mode/enabled?", "true");
    client.Publish(kRoot + "alliance/station", "3");
    ASSERT_TRUE(client.WaitUnacknowledgedAtMost(0, kWait)) << user;
  }
  Barrier("49.991");
  EXPECT_EQ(alice_->Last(kRoot + "mode/enabled?"), "false");
  EXPECT_EQ(alice_->Last(kRoot + "alliance/station"), "1");
  ASSERT_TRUE(testing_support::WaitForTraceToCatchUp(trace_));
  EXPECT_EQ(LastHostValues(trace_).count("VEXA_SetDriverStationEnabled"), 0u);

  alice_->Publish(kRoot + "mode/enabled?", "true", false);
  EXPECT_TRUE(alice_->WaitFor(kRoot + "mode/enabled?", "true", kWait));
  EXPECT_TRUE(
      WaitUntil([&] { return LastHostValues(trace_)["VEXA_SetDriverStationEnabled"] == "1"; }));

  // Below sim/CONSOLE/ an operator writes the shared match and nothing else: a flood of new
  // retained names there would grow the broker without end and stall it as it grows.
  alice_->Publish("sim/CONSOLE/match", "{}");
  alice_->Publish("sim/CONSOLE/flood/1", "{}");
  alice_->Publish("lab/sim/CONSOLE/flood/1", "{}");
  ASSERT_TRUE(alice_->WaitUnacknowledgedAtMost(0, kWait));
  auto kept =
      testing_support::RetainedSnapshot(broker_->port(), "#", "sim", testing_support::kSimPassword);
  EXPECT_EQ(kept.count("sim/CONSOLE/match"), 1u);
  EXPECT_EQ(kept.count("sim/CONSOLE/flood/1"), 0u);
  EXPECT_EQ(kept.count("lab/sim/CONSOLE/flood/1"), 0u);
}

// A broker restart that kept the simulator's session: the ACL lets the simulator write and read
// the marker that ends what the broker kept for it, so a live write after it is obeyed.
TEST_F(AccessTest, TheAclLetsAKeptSessionEndItsAwayPhase) {
  broker_->Stop();
  broker_->Start();
  ASSERT_TRUE(WaitUntil([&] {
    return sim_->Stderr().find("kessa: connected to") != std::string::npos;
  })) << sim_->Stderr();
  ASSERT_TRUE(alice_->WaitConnected(kWait));
  alice_->Publish(kRoot + "mode/enabled?", "true", false);
  EXPECT_TRUE(WaitUntil([&] {
    return LastHostValues(trace_)["VEXA_SetDriverStationEnabled"] == "1";
  })) << sim_->Stderr();
  EXPECT_EQ(sim_->Stderr().find("kept no session"), std::string::npos) << sim_->Stderr();
  EXPECT_EQ(sim_->Stderr().find("kessa-barrier"), std::string::npos) << sim_->Stderr();
}

TEST_F(AccessTest, TheSimulatorsPasswordShowsInNoLogTraceCommandLineOrEnvironment) {
  Barrier("49.992");
  std::string pid = std::to_string(sim_->pid());
  const std::pair<const char*, std::string> places[] = {
      {"standard output", sim_->Stdout()},
      {"standard error", sim_->Stderr()},
      {"trace", ReadFile(trace_)},
      {"command line", ReadFile("/proc/" + pid + "/cmdline")},
      {"environment", ReadFile("/proc/" + pid + "/environ")},
      {"broker log", broker_->Log()}};
  for (const auto& [where, text] : places) {
    EXPECT_EQ(text.find(kSimPassword), std::string::npos) << "the password is in the " << where;
  }
  // A wrong password is reported without being echoed.
  std::string bad_file = dir_.path() + "/bad-password";
  WriteSecretFile(bad_file, "wrong-" + std::string(kSimPassword) + "\n");
  Process refused({VEXA_SIM_PATH, "--quiet", "--extension", TELVANE_EXTENSION_PATH},
                  {{"KESSA_URL", broker_->url()},
                   {"KESSA_USERNAME", "sim"},
                   {"KESSA_PASSWORD_FILE", bad_file},
                   {"KESSA_NAMESPACE", "other"}},
                  dir_.path() + "/refused");
  ASSERT_TRUE(WaitUntil([&] { return refused.Stderr().find("kessa:") != std::string::npos; }));
  EXPECT_EQ(refused.Stderr().find(kSimPassword), std::string::npos) << refused.Stderr();
  refused.Stop(SIGTERM, std::chrono::milliseconds(5000));
}

// The shipped ACL covers a namespace, and a simulator whose user may not write says so, once
// per topic, naming the broker's reason: it never goes silent.
TEST_F(AccessTest, ANamespacedSimulatorPublishesAndARefusedOneSaysWhy) {
  const std::string bob_file = dir_.path() + "/bob-password";
  WriteSecretFile(bob_file, "bob-pw\n");
  auto start = [&](const std::string& user, const std::string& file, const std::string& ns) {
    return StartSimulator(user, file, ns, ns);
  };
  auto lab = start("sim", password_file_, "lab");
  RawClient watcher(broker_->port(), "lab/sim/#", "alice", "alice-pw");
  EXPECT_TRUE(watcher.WaitFor("lab/" + kRoot + "alliance/red?", "true", kWait)) << lab->Stderr();

  auto readonly = start("bob", bob_file, "ro");
  const std::string line = "refused the publish 'ro/sim/DS_CONTROL/timing_hz': Not authorized";
  ASSERT_TRUE(WaitUntil([&] { return readonly->Stderr().find(line) != std::string::npos; }))
      << readonly->Stderr();
  // The tick count is refused again on every automatic flush, and reported once.
  const std::string ticks = "refused the publish 'ro/sim/DS_STATE/ticks'";
  EXPECT_TRUE(WaitUntil([&] { return readonly->Stderr().find(ticks) != std::string::npos; }))
      << readonly->Stderr();
  RetainedSnapshot(broker_->port(), "ro/#", "alice", "alice-pw");  // a few flushes later
  std::string err = readonly->Stderr();
  EXPECT_EQ(err.find(ticks), err.rfind(ticks)) << err;
  EXPECT_EQ(err.find(line), err.rfind(line)) << err;
  for (auto* p : {lab.get(), readonly.get()}) p->Stop(SIGTERM, std::chrono::milliseconds(5000));
}

// The shipped pattern makes each simulator user's namespace its own: two simulators with
// users of their own share one broker, and neither user can read, drive or overwrite the
// other's table, not even with a simulator of its own started on the other's namespace.
TEST_F(AccessTest, EachSimulatorUserOwnsItsNamespaceAndNoOther) {
  std::map<std::string, std::unique_ptr<Process>> sims;
  auto start = [&](const std::string& user, const std::string& ns) {
    std::string file = dir_.path() + "/" + user + ".pw";
    std::ofstream(file) << user << "-pw\n";
    chmod(file.c_str(), 0600);
    return StartSimulator(user, file, ns, user + "-on-" + ns);
  };
  for (const char* lab : {"lab1", "lab2"}) {
    sims[lab] = start(lab, lab);
    RawClient own(broker_->port(), std::string(lab) + "/sim/#", lab, std::string(lab) + "-pw");
    ASSERT_TRUE(own.WaitFor(std::string(lab) + "/" + kRoot + "alliance/red?", "true", kWait))
        << lab << " cannot read its own table: " << sims[lab]->Stderr();
    // Its own user drives it: a clamped station comes back as 3.
    own.Publish(std::string(lab) + "/" + kRoot + "alliance/station", "7");
    ASSERT_TRUE(own.WaitFor(std::string(lab) + "/" + kRoot + "alliance/station", "3", kWait))
        << lab;
  }

  const std::string lab1 = "lab1/" + kRoot;
  RawClient intruder(broker_->port(), "lab1/sim/#", "lab2", "lab2-pw");
  ASSERT_TRUE(intruder.WaitConnected(kWait));
  intruder.Publish(lab1 + "mode/enabled?", "true");
  intruder.Publish(lab1 + "alliance/station", "1");
  ASSERT_TRUE(intruder.WaitUnacknowledgedAtMost(0, kWait));
  // lab2's simulator pointed at lab1's namespace: every publish of its start values is refused.
  auto squatter = start("lab2", "lab1");
  ASSERT_TRUE(WaitUntil([&] {
    return squatter->Stderr().find("refused the publish 'lab1/sim/DS_CONTROL/") !=
           std::string::npos;
  })) << squatter->Stderr();

  RawClient owner(broker_->port(), "lab1/sim/#", "lab1", "lab1-pw");
  ASSERT_TRUE(owner.WaitFor(lab1 + "alliance/station", "3", kWait));
  owner.Publish(lab1 + "timing_hz", "49.993");  // a barrier: lab1's simulator has seen all before
  owner.Publish(lab1 + "timing_hz", "not a rate");
  ASSERT_TRUE(owner.WaitFor(lab1 + "timing_hz", "49.993", kWait));
  std::map<std::string, std::string> held =
      RetainedSnapshot(broker_->port(), "lab1/sim/#", "lab1", "lab1-pw");
  EXPECT_EQ(held[lab1 + "alliance/station"], "3");
  EXPECT_EQ(held[lab1 + "mode/enabled?"], "false");
  EXPECT_EQ(intruder.Count(lab1 + "alliance/station"), 0) << "lab2 read lab1's table";
  for (auto& [name, sim] : sims) {
    EXPECT_TRUE(sim->Running()) << name << ": " << sim->Stderr();
    sim->Stop(SIGTERM, std::chrono::milliseconds(5000));
  }
  squatter->Stop(SIGTERM, std::chrono::milliseconds(5000));
}

}  // namespace
