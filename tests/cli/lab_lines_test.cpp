// The README's lab lines with the shipped ACL: lab1's operator, logged in as lab1, drives
// lab1's simulator (which logs in as lab1 too) and gets its answers. And where the ACL keeps
// a simulator's answers from its asker, telvane says that the ACL is the likely cause instead
// of "no simulator answered".
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>

#include "access_config.h"
#include "broker.h"
#include "process.h"
#include "raw_client.h"
#include "telvane_run.h"
#include "trace_reader.h"
#include "wait.h"

namespace {

using testing_support::Broker;
using testing_support::LastHostValues;
using testing_support::Process;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WaitUntil;
using testing_support::WriteSecretFile;

// The lines of the README's lab example that lab1's operator types: the one that logs in and
// each telvane line (the broker's URL and authority are this test's own, for the line that
// names the TLS listener of scripts/sim --public).
std::vector<std::string> ReadmeLabLines() {
  std::ifstream readme(README_PATH);
  std::vector<std::string> lines;
  std::string line;
  bool in_lab_block = false;
  while (std::getline(readme, line)) {
    if (line.find("Two simulators, `lab1` and `lab2`") != std::string::npos) in_lab_block = true;
    if (!in_lab_block) continue;
    if (line.rfind("export KESSA_USERNAME=", 0) == 0 || line.rfind("telvane ", 0) == 0) {
      lines.push_back(line.substr(0, line.find('#')));
    }
    if (line == "```" && !lines.empty()) break;
  }
  return lines;
}

// The README's lines that make the logins: the first block's (its users, up to "# 3.") and
// the lab block's (up to its broker), each as printed.
std::vector<std::string> ReadmeLoginLines() {
  std::ifstream readme(README_PATH);
  std::vector<std::string> lines;
  std::string line;
  bool in_block = false;
  enum { kBefore, kPublic, kBetween, kLab, kDone } at = kBefore;
  while (at != kDone && std::getline(readme, line)) {
    if (line.rfind("```", 0) == 0) in_block = !in_block;
    if (at == kBefore && line.rfind("# 1. The broker's users", 0) == 0) at = kPublic;
    if (at == kPublic && line.rfind("# 3.", 0) == 0) at = kBetween;
    if (at == kBetween && line.find("Two simulators, `lab1` and `lab2`") != std::string::npos) {
      at = kLab;
    }
    if (at == kLab && line.rfind("# the broker", 0) == 0) at = kDone;
    if ((at == kPublic || at == kLab) && in_block && line.rfind("```", 0) != 0 &&
        line.rfind("#", 0) != 0) {
      lines.push_back(line);
    }
  }
  return lines;
}

class LabLinesTest : public ::testing::Test {
 protected:
  void StartLab1(const std::string& acl) {
    WriteSecretFile(dir_.path() + "/lab1.pw", "lab1-pw\n");
    broker_ = std::make_unique<Broker>(testing_support::MakeAccessConfig(dir_, acl));
    sim_ = testing_support::StartSim(
        broker_->url(), "lab1", trace_, dir_,
        {{"KESSA_USERNAME", "lab1"}, {"KESSA_PASSWORD_FILE", dir_.path() + "/lab1.pw"}});
  }
  void TearDown() override {
    if (sim_) sim_->Stop(SIGTERM, std::chrono::milliseconds(5000));
  }
  // `lines` in one shell in the test's folder, with the built telvane on the PATH.
  std::pair<int, std::string> Shell(const std::vector<std::string>& lines) {
    std::string script = "set -e; cd '" + dir_.path() + "'";
    for (const auto& line : lines) script += "\n" + line;
    std::string path = std::string(FIXTURE_DIR) + ":" + (getenv("PATH") ? getenv("PATH") : "");
    Process sh({"/bin/sh", "-c", script},
               {{"PATH", path},
                {"KESSA_URL", broker_->url()},
                {"KESSA_NAMESPACE", ""},
                {"KESSA_USERNAME", ""},
                {"KESSA_PASSWORD_FILE", ""},
                {"KESSA_CA_FILE", ""}},
               dir_.path() + "/shell" + std::to_string(runs_++));
    auto status = sh.Wait(testing_support::kDefaultWait);
    int code = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    return {code, sh.Stdout() + sh.Stderr()};
  }

  TempDir dir_;
  std::string trace_ = dir_.path() + "/trace.jsonl";
  std::unique_ptr<Broker> broker_;
  std::unique_ptr<Process> sim_;
  int runs_ = 0;
};

TEST_F(LabLinesTest, TheReadmesLabLinesWorkAsPrintedWithTheShippedAcl) {
  StartLab1("");
  auto lines = ReadmeLabLines();
  ASSERT_GE(lines.size(), 2u) << "the README's lab example moved";
  ASSERT_EQ(lines[0].rfind("export KESSA_USERNAME=lab1 ", 0), 0u) << lines[0];
  for (size_t i = 1; i < lines.size(); ++i) {
    auto [status, said] =
        Shell({lines[0], "telvane --timeout 10 --ns lab1 status >/dev/null", lines[i]});
    EXPECT_EQ(status, 0) << lines[i] << "\n" << said << sim_->Stderr();
  }
  // The station line's station 2 of the red alliance is id 1.
  EXPECT_TRUE(WaitUntil([&] {
    return LastHostValues(trace_)["VEXA_SetDriverStationAllianceStationId"] == "1";
  })) << sim_->Stderr();
}

// Typed one after the other, the lab's logins leave the file of the block before them as it
// was, and each password file holds what was typed, for its owner only.
TEST_F(LabLinesTest, TheReadmesLoginLinesKeepEachOthersFiles) {
  auto lines = ReadmeLoginLines();
  ASSERT_GE(lines.size(), 6u) << "the README's login lines moved";
  std::string script = "set -e; cd '" + dir_.path() + "'";
  for (const auto& line : lines) script += "\n" + line;
  // What each prompt is answered, in order: a password twice for mosquitto_passwd, once for a
  // .pw file.
  std::ofstream(dir_.path() + "/typed") << "sim-pw\nsim-pw\nalice-pw\nalice-pw\nsim-pw\n"
                                           "lab1-pw\nlab1-pw\nlab2-pw\nlab2-pw\nlab1-pw\nlab2-pw\n";
  Process bash({"/bin/bash", "-c", "exec <\"$0\"; " + script, dir_.path() + "/typed"}, {},
               dir_.path() + "/logins");
  auto status = bash.Wait(testing_support::kDefaultWait);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << bash.Stderr();
  auto users = [&](const std::string& file) {
    std::string names, line;
    std::ifstream in(dir_.path() + "/" + file);
    while (std::getline(in, line)) names += line.substr(0, line.find(':')) + " ";
    return names;
  };
  EXPECT_EQ(users("passwords"), "sim alice ");
  EXPECT_EQ(users("lab-passwords"), "lab1 lab2 ");
  for (const auto& [file, typed] : {std::pair<const char*, const char*>{"sim.pw", "sim-pw\n"},
                                    {"lab1.pw", "lab1-pw\n"},
                                    {"lab2.pw", "lab2-pw\n"}}) {
    EXPECT_EQ(ReadFile(dir_.path() + "/" + file), typed) << file;
    struct stat st {};
    ASSERT_EQ(stat((dir_.path() + "/" + file).c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
}

// As lab1, lab2's namespace is out of reach: the broker neither shows it nor takes lab1's
// question there. telvane says so (status 5) instead of "not running" (4) at the timeout, and
// estop --all, which stops lab1, says that it could not reach the others (4).
TEST_F(LabLinesTest, WhatAnAclHidesIsSaidAsOutOfReach) {
  StartLab1("");
  WriteSecretFile(dir_.path() + "/lab2.pw", "lab2-pw\n");
  auto lab2 = testing_support::StartSim(
      broker_->url(), "lab2", dir_.path() + "/trace2.jsonl", dir_,
      {{"KESSA_USERNAME", "lab2"}, {"KESSA_PASSWORD_FILE", dir_.path() + "/lab2.pw"}});
  const std::string lab2_login = "export KESSA_USERNAME=lab2 KESSA_PASSWORD_FILE=lab2.pw";
  ASSERT_EQ(Shell({lab2_login, "telvane --timeout 10 --ns lab2 status"}).first, 0);
  const std::string login = "export KESSA_USERNAME=lab1 KESSA_PASSWORD_FILE=lab1.pw";
  ASSERT_EQ(Shell({login, "telvane --timeout 10 --ns lab1 status"}).first, 0);
  const struct {
    std::string line;
    int status;
    std::string says;
  } cases[] = {
      {"telvane --timeout 30 --ns lab2 station 2", 5,
       "the broker does not let user 'lab1' ask on mqtt://"},
      {"telvane --timeout 30 --ns lab2 status", 5, "an ACL hides one from this user, or none runs"},
      {"telvane --timeout 30 estop --all", 4,
       "lab1: e-stopped\ntelvane: the broker does not let user 'lab1' ask in the default namespace "
       "and namespaces it was not given (reason 0x87: not authorised)"},
  };
  for (const auto& c : cases) {
    auto [status, said] = Shell({login, c.line});
    EXPECT_EQ(status, c.status) << c.line << "\n" << said;
    EXPECT_NE(said.find(c.says), std::string::npos) << c.line << "\n" << said;
  }
  // Out of its reach, lab2 is not stopped by lab1.
  EXPECT_NE(LastHostValues(dir_.path() + "/trace2.jsonl")["VEXA_SetDriverStationEStop"], "1");
  lab2->Stop(SIGTERM, std::chrono::milliseconds(5000));
}

// The ACL as it was shipped before: each user reads its own answers, and a lab's simulator
// user may not write them.
TEST_F(LabLinesTest, AnAnswerTheBrokerRefusesIsBlamedOnTheAcl) {
  std::string acl = ReadFile(ACL_EXAMPLE);
  const std::string own_answers = "pattern readwrite kessa-reply/%u/#";
  ASSERT_NE(acl.find(own_answers), std::string::npos);
  acl.replace(acl.find(own_answers), own_answers.size(), "pattern read kessa-reply/%u/#");
  StartLab1(acl);
  const std::string login = "export KESSA_USERNAME=lab1 KESSA_PASSWORD_FILE=lab1.pw";
  ASSERT_EQ(Shell({login, "telvane --timeout 10 --ns lab1 status"}).first, 0);
  auto [status, said] = Shell({login, "telvane --timeout 2 --ns lab1 station 3"});
  EXPECT_EQ(status, 5) << said;
  EXPECT_NE(said.find("the broker most likely refused it"), std::string::npos) << said;
  EXPECT_NE(said.find("write kessa-reply/lab1/#"), std::string::npos) << said;
  // It did take effect: the message says so, and so does the host.
  EXPECT_TRUE(WaitUntil(
      [&] { return LastHostValues(trace_)["VEXA_SetDriverStationAllianceStationId"] == "2"; }));
}

// Mallory owns only her namespace, and fills it with liveness entries no simulator wrote: one
// in a namespace alice may write (mallory/), a thousand that alice may read but not write
// (mallory/sim/a1/ ...). alice still stops the simulator and ends with status 0, and what she
// found there is said in a line per kind.
TEST_F(LabLinesTest, AStrangersLivenessEntriesNeitherFailNorFloodEstopAll) {
  broker_ = std::make_unique<Broker>(testing_support::MakeAccessConfig(dir_));
  WriteSecretFile(dir_.path() + "/sim.pw", std::string(testing_support::kSimPassword) + "\n");
  sim_ = testing_support::StartSim(
      broker_->url(), "lab", trace_, dir_,
      {{"KESSA_USERNAME", "sim"}, {"KESSA_PASSWORD_FILE", dir_.path() + "/sim.pw"}});
  // From two clients: the broker keeps no more than 1000 new retained names of any one.
  for (int half = 0; half < 2; ++half) {
    testing_support::RawClient mallory(broker_->port(), "", "mallory", "mallory-pw");
    ASSERT_TRUE(mallory.WaitConnected(testing_support::kDefaultWait));
    if (half == 0) mallory.Publish("mallory/sim/DS_STATE/alive?", "true");
    for (int i = half * 500; i < half * 500 + 500; ++i) {
      mallory.Publish("mallory/sim/a" + std::to_string(i) + "/sim/DS_STATE/alive?", "true");
      ASSERT_TRUE(mallory.WaitUnacknowledgedAtMost(100, testing_support::kDefaultWait));
    }
    ASSERT_TRUE(mallory.WaitUnacknowledgedAtMost(0, testing_support::kDefaultWait));
  }
  WriteSecretFile(dir_.path() + "/alice.pw", "alice-pw\n");
  const std::string login = "export KESSA_USERNAME=alice KESSA_PASSWORD_FILE=alice.pw";
  ASSERT_EQ(Shell({login, "telvane --timeout 10 --ns lab status"}).first, 0);
  auto [status, said] = Shell({login, "telvane --timeout 5 estop --all"});
  EXPECT_EQ(status, 0) << said;
  EXPECT_NE(said.find("lab: e-stopped"), std::string::npos) << said;
  EXPECT_NE(said.find("1000 namespaces (mallory/sim/a"), std::string::npos) << said;
  EXPECT_NE(said.find("a namespace this user may not write"), std::string::npos) << said;
  EXPECT_NE(said.find("mallory: not answering, and its liveness entry was not written by a "
                      "simulator"),
            std::string::npos)
      << said;
  EXPECT_LE(std::count(said.begin(), said.end(), '\n'), 3) << said;
  EXPECT_TRUE(
      WaitUntil([&] { return LastHostValues(trace_)["VEXA_SetDriverStationEStop"] == "1"; }));
}

}  // namespace
