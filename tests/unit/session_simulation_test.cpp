// The owner's kept session under a seeded simulation on the in-process hub: the real instance
// (OwnerCore, the dispatcher, the flush) as an owner with the driver station's stop rules in its
// listeners, a console that writes the stop entries at any moment, retained, as plain writes or
// as commands with a deadline still running or already passed, and the owner's link dropped and
// brought back between any two writes. The hub keeps the owner's session, so what was written
// while it was away reaches it in order when it is back.
//
// The oracle is the rules, not the code: a write heard live is obeyed as the rules say; one made
// while the owner was away is obeyed only if it is a stop or a command still within its
// deadline. Once every schedule has settled, the robot is at least as safe as the rules say (no
// stop lost, nothing from the past obeyed), and the owner's values in force and a late reader
// say what the robot was told. The hub loses nothing, so nothing is exempt; a schedule that
// ends safer than the rules (a stop taken from a doubt) is counted and printed. A failing schedule
// prints its seed;
//   SESSION_SIM_SEED=<seed> build/dev/tests/memory_store_test --gtest_filter='SessionSim*'
// runs it alone, SESSION_SIM_SCHEDULES=<n> (at most 84, three instances each) runs others.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>

#include "kessa/codec.h"
#include "kessa/kessa.h"
#include "kessa/table.h"
#include "kessa/value.h"
#include "wait.h"

namespace kessa {
namespace {

using testing_support::WaitUntil;

const std::string kEstop = "sim/estop?";
const std::string kEnabled = "sim/enabled?";
const std::string kPing = "sim/ping";
const std::string kPong = "sim/pong";

// The driver station's stop rules, as the extension's listeners keep them.
struct Robot {
  std::mutex mu;
  bool estop = false;
  bool enabled = false;
  std::string heard;  // what the listeners were handed, in order
};

struct Model {
  bool estop = false;
  bool enabled = false;
  // A write as the rules judge it: `obeyed` for one heard live, or made while away that is a
  // stop or carries a deadline still running.
  void Write(const std::string& entry, bool value, bool obeyed) {
    bool stop = entry == kEstop ? value : !value;
    if (!obeyed && !stop) return;
    if (entry == kEstop) {
      estop = value;
      if (value) enabled = false;
    } else {
      enabled = value && !estop;
    }
  }
};

InstanceOptions Role(InstanceRole role) {
  InstanceOptions o;
  o.role = role;
  o.flush_ms = 60000;
  o.report_to_stderr = false;
  return o;
}

// One schedule; an empty string when it held, else what went wrong.
std::string RunSchedule(uint64_t seed, bool* safer) {
  std::mt19937_64 random(seed);
  auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
  const std::string url =
      "memory://session-sim-" + std::to_string(getpid()) + "-" + std::to_string(seed);
  OwnedInstance owner(url, Role(InstanceRole::kOwner));
  OwnedInstance console(url, Role(InstanceRole::kClient));
  InstanceHandle h = owner.handle();
  auto robot = std::make_shared<Robot>();
  auto write = [h](const std::string& name, bool value) {
    SetEntryTypeValue(GetEntry(h, name), MakeBoolean(value));
  };
  SetEntryTypeValue(GetEntry(h, kEstop), MakeBoolean(false));
  SetEntryTypeValue(GetEntry(h, kEnabled), MakeBoolean(false));
  SetEntrySafeValue(GetEntry(h, kEstop), MakeBoolean(true));
  SetEntrySafeValue(GetEntry(h, kEnabled), MakeBoolean(false));
  AddEntryListener(
      GetEntry(h, kEstop),
      [h, robot, write](const EntryNotification& n) {
        std::lock_guard<std::mutex> lock(robot->mu);
        robot->estop = n.value->GetBoolean() == true;
        robot->heard += robot->estop ? " S" : " s";
        if (robot->estop) robot->enabled = false;
        write(kEstop, robot->estop);
        write(kEnabled, robot->enabled);
        Flush(h);
      },
      kNotifyRemote);
  AddEntryListener(
      GetEntry(h, kEnabled),
      [h, robot, write](const EntryNotification& n) {
        std::lock_guard<std::mutex> lock(robot->mu);
        robot->enabled = n.value->GetBoolean() == true && !robot->estop;
        robot->heard += n.value->GetBoolean() == true ? " E" : " e";
        write(kEnabled, robot->enabled);
        Flush(h);
      },
      kNotifyRemote);
  // Caught up: a ping's pong leaves after every answer to what came before it.
  AddEntryListener(
      GetEntry(h, kPing),
      [h](const EntryNotification& n) {
        SetEntryTypeValue(GetEntry(h, kPong), n.value);
        Flush(h);
      },
      kNotifyRemote);
  owner.get().GetTable("sim");
  Flush(h);
  console.get().GetTable("sim");

  Model model;
  bool up = true;
  std::ostringstream steps;
  for (int step = 0; step < 60; ++step) {
    if (chance(20)) {
      up = !up;
      SetMemoryLinkUp(h, up);
      steps << (up ? " up" : " down");
      continue;
    }
    const std::string& entry = chance(50) ? kEstop : kEnabled;
    bool value = chance(50);
    EntryHandle e = GetEntry(console.handle(), entry);
    int kind = static_cast<int>(random() % 3);  // plain write, running deadline, passed one
    if (kind == 2 && up) kind = 1;              // only an owner away can be late for certain
    steps << ' ' << entry.substr(4) << '=' << value << "/" << kind;
    if (kind == 0) {
      SetEntryTypeValue(e, MakeBoolean(value));
      Flush(console.handle());
    } else {
      SendCommand(e, MakeBoolean(value),
                  kind == 1 ? std::chrono::milliseconds(60000) : std::chrono::milliseconds(1));
      if (kind == 2) {
        auto sent = std::chrono::steady_clock::now();
        WaitUntil(
            [&] { return std::chrono::steady_clock::now() - sent > std::chrono::milliseconds(3); });
      }
    }
    model.Write(entry, value, up || kind == 1);
  }
  if (!up) SetMemoryLinkUp(h, true);

  EntryHandle ping = GetEntry(console.handle(), kPing);
  SetEntryTypeValue(ping, MakeDouble(1));
  Flush(console.handle());
  EntryHandle pong = GetEntry(console.handle(), kPong);
  if (!WaitUntil([&] {
        auto v = GetEntryValue(pong);
        return v && v->GetDouble() == 1;
      })) {
    return "the owner never caught up:" + steps.str();
  }
  std::ostringstream problems;
  bool estop, enabled;
  {
    std::lock_guard<std::mutex> lock(robot->mu);
    estop = robot->estop;
    enabled = robot->enabled;
    // Less safe than the rules say: a stop lost, or the past obeyed.
    if ((model.estop && !estop) || (enabled && !model.enabled)) {
      problems << " robot estop=" << estop << " enabled=" << enabled
               << ", the rules say estop=" << model.estop << " enabled=" << model.enabled
               << "; the listeners were handed" << robot->heard;
    } else if (estop != model.estop || enabled != model.enabled) {
      // Safer than the rules say: a stop taken from a doubt, counted and printed.
      *safer = true;
      std::printf("seed %llu: safer than the rules: estop=%d enabled=%d, the rules say %d %d\n",
                  static_cast<unsigned long long>(seed), estop, enabled, model.estop,
                  model.enabled);
    }
  }
  // Whatever it is, the table says what the robot was told, to the owner and to a late reader.
  OwnedInstance late(url, Role(InstanceRole::kClient));
  late.get().GetTable("sim");
  for (const auto& [name, told] : {std::pair{kEstop, estop}, {kEnabled, enabled}}) {
    auto in_force = GetEntryValue(GetEntry(h, name));
    auto read = GetEntryValue(GetEntry(late.handle(), name));
    if (!in_force || in_force->GetBoolean() != told) problems << " in force " << name;
    if (!read || read->GetBoolean() != told) problems << " a late reader's " << name;
  }
  if (problems.str().empty()) return "";
  return problems.str() + "; steps:" + steps.str();
}

TEST(SessionSim, NoScheduleLosesAStopOrObeysThePast) {
  const char* seed_env = std::getenv("SESSION_SIM_SEED");
  const char* count_env = std::getenv("SESSION_SIM_SCHEDULES");
  uint64_t first = seed_env ? std::strtoull(seed_env, nullptr, 10) : 1;
  // Three instances a schedule, within the store's 255 in the life of a process.
  int schedules = seed_env ? 1 : count_env ? std::atoi(count_env) : 80;
  int ran = 0, safer = 0;
  for (int i = 0; i < schedules; ++i) {
    uint64_t seed = first + static_cast<uint64_t>(i);
    bool was_safer = false;
    std::string problem = RunSchedule(seed, &was_safer);
    ++ran;
    safer += was_safer;
    ASSERT_EQ(problem, "") << "seed " << seed;
  }
  // The hub loses no message, so no lost stop is exempt. A schedule that ends safer than the
  // rules say (a stop the owner took from a doubt, such as its own publish that a reconnection
  // overtook) is no failure of them, but it is counted.
  std::printf("session simulation: %d schedules, 0 exempted, %d ended safer than the rules\n", ran,
              safer);
  EXPECT_GT(ran, 0);
}

}  // namespace
}  // namespace kessa
