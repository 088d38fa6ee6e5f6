// Commands that ask for an answer, over a real broker.
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "broker.h"
#include "kessa/codec.h"
#include "kessa/table.h"
#include "raw_client.h"
#include "wait.h"

namespace kessa {
namespace {

using testing_support::Broker;
using testing_support::WaitUntil;

constexpr auto kWait = testing_support::kDefaultWait;

InstanceOptions Client(const std::string& ns = "") {
  InstanceOptions o;
  o.ns = ns;
  o.role = InstanceRole::kClient;
  return o;
}

InstanceOptions Owner(const std::string& ns = "") {
  InstanceOptions o;
  o.ns = ns;
  return o;
}

// Another writer of the control table: it reads the properties of what the broker retains
// and can publish with any Response Topic and Correlation Data.
class PropertyClient {
 public:
  PropertyClient(int port, const std::string& filter) : filter_(filter) {
    mosquitto_lib_init();
    m_ = mosquitto_new(nullptr, true, this);
    mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_connect_v5_callback_set(
        m_, [](mosquitto* m, void* self, int rc, int, const mosquitto_property*) {
          if (rc == 0) {
            mosquitto_subscribe_v5(m, nullptr, static_cast<PropertyClient*>(self)->filter_.c_str(),
                                   1, 0, nullptr);
          }
        });
    mosquitto_message_v5_callback_set(m_, [](mosquitto*, void* self, const mosquitto_message* msg,
                                             const mosquitto_property* props) {
      auto* c = static_cast<PropertyClient*>(self);
      {
        std::lock_guard<std::mutex> lock(c->mu_);
        c->topics_.push_back(msg->topic);
      }
      char* topic = nullptr;
      void* data = nullptr;
      uint16_t len = 0;
      if (!mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &topic, false)) return;
      mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &len, false);
      std::lock_guard<std::mutex> lock(c->mu_);
      c->reply_to_ = topic;
      c->correlation_.assign(static_cast<char*>(data), len);
      free(topic);
      free(data);
    });
    mosquitto_connect_async(m_, "127.0.0.1", port, 30);
    mosquitto_loop_start(m_);
  }
  ~PropertyClient() {
    mosquitto_disconnect(m_);
    mosquitto_loop_stop(m_, false);
    mosquitto_destroy(m_);
  }
  long Heard(const std::string& topic) {
    std::lock_guard<std::mutex> lock(mu_);
    return std::count(topics_.begin(), topics_.end(), topic);
  }
  std::pair<std::string, std::string> Seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return {reply_to_, correlation_};
  }
  void Publish(const std::string& topic, const std::string& payload, const std::string& reply_to,
               const std::string& correlation) {
    mosquitto_property* props = nullptr;
    mosquitto_property_add_string(&props, MQTT_PROP_RESPONSE_TOPIC, reply_to.c_str());
    mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation.data(),
                                  static_cast<uint16_t>(correlation.size()));
    mosquitto_publish_v5(m_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                         payload.data(), 1, false, props);
    mosquitto_property_free_all(&props);
  }

  // An answer as an owner sends it, on `reply_to`: the correlation, the entry it is about and
  // a stamp, here claimed by whoever publishes it.
  void Answer(const std::string& reply_to, const std::string& correlation,
              const std::string& entry_topic, const std::string& payload,
              const std::string& owner) {
    mosquitto_property* props = nullptr;
    mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation.data(),
                                  static_cast<uint16_t>(correlation.size()));
    mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, "kessa-owner",
                                       owner.c_str());
    mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, "kessa-seq", "1");
    mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, "kessa-entry",
                                       entry_topic.c_str());
    mosquitto_publish_v5(m_, nullptr, reply_to.c_str(), static_cast<int>(payload.size()),
                         payload.data(), 1, false, props);
    mosquitto_property_free_all(&props);
  }

 private:
  std::string filter_;
  mosquitto* m_;
  std::mutex mu_;
  std::string reply_to_, correlation_;
  std::vector<std::string> topics_;
};

// A command to a namespace where no simulator runs stays unanswered, whatever another
// client makes some other simulator publish.
TEST(CommandMqtt, AnAnswerIsForTheEntryThatWasCommanded) {
  Broker broker;
  OwnedInstance owner(broker.url(), Owner("lab1"));
  owner.get().GetTable("sim")->GetEntry("estop?").ForceSetBoolean(false);
  owner.get().Flush();
  OwnedInstance victim(broker.url(), Client("lab2"));
  Entry estop = victim.get().GetTable("sim")->GetEntry("estop?");
  ASSERT_TRUE(WaitForConnection(owner.handle(), kWait));
  ASSERT_TRUE(WaitForConnection(victim.handle(), kWait));
  ASSERT_TRUE(SendCommand(estop.GetHandle(), MakeBoolean(true)));

  PropertyClient other(broker.port(), "lab2/sim/#");
  ASSERT_TRUE(WaitUntil([&] { return !other.Seen().first.empty(); }));
  auto [reply_to, correlation] = other.Seen();
  other.Publish("lab1/sim/estop?", "false", reply_to, correlation);

  CommandResult r = WaitForCommandResult(estop.GetHandle(), std::chrono::milliseconds(1000));
  EXPECT_EQ(r.outcome, CommandOutcome::kWaiting)
      << "answered with " << (r.in_force ? EncodePayload(*r.in_force) : "") << " by lab1";
}

// On an anonymous broker anyone can answer on a client's reply topic: an answer counts only from
// the owner whose stamp the entry carries, so a stop sent where no simulator runs is never
// reported done by a forger.
TEST(CommandMqtt, AForgedAnswerFromNoOwnerOfTheEntryIsNotTaken) {
  Broker broker;
  OwnedInstance client(broker.url(), Client("nobody"));
  Entry estop = client.get().GetTable("sim")->GetEntry("DS_CONTROL/mode/estop?");
  ASSERT_TRUE(WaitForConnection(client.handle(), kWait));
  ASSERT_TRUE(SendCommand(estop.GetHandle(), MakeBoolean(true)));
  // The command is retained: a forger that subscribes later still reads where to answer.
  PropertyClient forger(broker.port(), "nobody/sim/#");
  ASSERT_TRUE(WaitUntil([&] { return !forger.Seen().first.empty(); }));
  auto [reply_to, correlation] = forger.Seen();
  forger.Answer(reply_to, correlation, "nobody/sim/DS_CONTROL/mode/estop?", "true",
                "1.00000000.forger.1");
  CommandResult r = WaitForCommandResult(estop.GetHandle(), std::chrono::milliseconds(1000));
  EXPECT_EQ(r.outcome, CommandOutcome::kWaiting) << "the forger's answer was taken";
}

// Two commands of one client on two entries of one owner: each gets its answer, also when
// the owner has many publishes of its own waiting for the broker.
TEST(CommandMqtt, TwoCommandsOnTwoEntriesBothGetTheirAnswer) {
  Broker broker;
  OwnedInstance owner(broker.url(), Owner());
  auto table = owner.get().GetTable("sim");
  table->GetEntry("x").ForceSetDouble(0);
  table->GetEntry("y").ForceSetDouble(0);
  for (int i = 0; i < 40; ++i) table->GetEntry("f" + std::to_string(i)).ForceSetDouble(0);
  std::atomic<int> round{0};
  table->GetEntry("x").AddListener(
      [table, &round](const EntryNotification&) {
        // Long enough for the command on y to be read meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        int r = ++round;
        for (int i = 0; i < 40; ++i) table->GetEntry("f" + std::to_string(i)).ForceSetDouble(r);
        table->GetInstance().Flush();
      },
      kNotifyRemote);
  table->GetEntry("y").AddListener([](const EntryNotification&) {}, kNotifyRemote);
  owner.get().Flush();
  OwnedInstance client(broker.url(), Client());
  Entry x = client.get().GetTable("sim")->GetEntry("x");
  Entry y = client.get().GetTable("sim")->GetEntry("y");
  ASSERT_TRUE(WaitForConnection(owner.handle(), kWait));
  ASSERT_TRUE(WaitForConnection(client.handle(), kWait));
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(SendCommand(x.GetHandle(), MakeDouble(i)));
    ASSERT_TRUE(SendCommand(y.GetHandle(), MakeDouble(i)));
    EXPECT_EQ(WaitForCommandResult(x.GetHandle(), kWait).outcome, CommandOutcome::kAnswered) << i;
    EXPECT_EQ(WaitForCommandResult(y.GetHandle(), kWait).outcome, CommandOutcome::kAnswered) << i;
  }
}

// Anyone can copy the owner's stamp onto a message with a kessa-now days ahead, and a client
// that believes it writes its deadline days ahead. The owner bounds the deadline by what the
// broker says is left of the message's expiry (the client's answer time), which rests on
// nobody's clock: a command that waited past it behind a slow listener, reported not done, is
// refused when its turn comes.
TEST(CommandMqtt, AForgedOwnerClockDoesNotStretchADeadlinePastTheExpiry) {
  Broker broker;
  OwnedInstance owner(broker.url(), Owner());
  auto table = owner.get().GetTable("sim");
  table->GetEntry("slow").ForceSetDouble(0);
  table->GetEntry("enabled?").ForceSetBoolean(false);
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
  table->GetEntry("slow").AddListener(
      [&](const EntryNotification&) {
        std::unique_lock<std::mutex> lock(mu);
        entered = true;
        cv.notify_all();
        cv.wait_for(lock, kWait, [&] { return released; });
      },
      kNotifyRemote);
  table->GetEntry("enabled?").AddListener([](const EntryNotification&) {}, kNotifyRemote);
  owner.get().Flush();
  auto release = [&] {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
    cv.notify_all();
  };
  struct Release {
    std::function<void()> f;
    ~Release() { f(); }
  } release_on_exit{release};

  testing_support::RawClient forger(broker.port(), "sim/#");
  ASSERT_TRUE(forger.WaitFor("sim/enabled?", "false", kWait));
  std::string owner_id;
  for (auto& [k, v] : forger.LastProperties("sim/enabled?")) {
    if (k == "kessa-owner") owner_id = v;
  }
  ASSERT_FALSE(owner_id.empty());

  OwnedInstance client(broker.url(), Client());
  Entry slow = client.get().GetTable("sim")->GetEntry("slow");
  Entry enabled = client.get().GetTable("sim")->GetEntry("enabled?");
  Entry beat = client.get().GetTable("sim")->GetEntry("beat");
  ASSERT_TRUE(WaitForConnection(owner.handle(), kWait));
  ASSERT_TRUE(WaitForConnection(client.handle(), kWait));
  ASSERT_TRUE(WaitUntil([&] { return enabled.GetValue() != nullptr; }));
  int64_t days_ahead = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count() +
                       10LL * 24 * 3600 * 1000;
  uint64_t version = GetEntryVersion(beat.GetHandle());
  forger.Publish(
      "sim/beat", "1", false,
      {{"kessa-owner", owner_id}, {"kessa-seq", "1"}, {"kessa-now", std::to_string(days_ahead)}});
  ASSERT_GT(WaitForEntryChange(beat.GetHandle(), version, kWait), version);

  // The owner's rules are busy with another command while the enable waits its turn.
  ASSERT_TRUE(SendCommand(slow.GetHandle(), MakeDouble(1)));
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return entered; }));
  }
  ASSERT_TRUE(SendCommand(enabled.GetHandle(), MakeBoolean(true), std::chrono::milliseconds(200)));
  // Well past the 1 s the broker's expiry allows (with room for a slow delivery on a loaded
  // machine), the client still has no answer: not done.
  EXPECT_EQ(WaitForCommandResult(enabled.GetHandle(), std::chrono::milliseconds(3000)).outcome,
            CommandOutcome::kWaiting);
  release();
  CommandResult late = WaitForCommandResult(enabled.GetHandle(), kWait);
  ASSERT_EQ(late.outcome, CommandOutcome::kAnswered);
  EXPECT_EQ(EncodePayload(*late.in_force), "false") << "the late enable was obeyed";
  EXPECT_FALSE(*table->GetEntry("enabled?").GetValue()->GetBoolean());
}

// A command cannot make an owner publish into a table: it answers on any topic the client
// names (a plain MQTT 5 request/response client picks its own) but one where a namespace's
// table can be, a level named as the table's root.
TEST(CommandMqtt, AnAnswerNeverLandsInATable) {
  std::string error;
  EXPECT_EQ(CreateInstance("memory://reserved", Owner("kessa-reply/lab"), &error), 0u);
  EXPECT_NE(error.find("keeps for itself"), std::string::npos) << error;

  Broker broker;
  OwnedInstance owner(broker.url(), Owner("lab1"));
  Entry x = owner.get().GetTable("sim")->GetEntry("x");
  x.ForceSetDouble(1);
  x.AddListener([](const EntryNotification&) {}, kNotifyRemote);
  owner.get().Flush();
  ASSERT_TRUE(WaitForConnection(owner.handle(), kWait));
  PropertyClient other(broker.port(), "#");
  // A reply topic below the prefix is answered (so the client hears answers at all) ...
  // Each try is a new request: the owner takes a correlation it has heard before for a copy
  // of that command and leaves the copy to its first answer, which may have come before this
  // client's subscription did.
  int tries = 0;
  ASSERT_TRUE(WaitUntil([&] {
    other.Publish("lab1/sim/x", "1", "kessa-reply/probe", "try " + std::to_string(++tries));
    return other.Heard("kessa-reply/probe") > 0;
  }));
  // ... and so is one of the client's own choosing; a table's topic never is: the answer to a
  // probe sent after them comes, and nothing came to a table before it.
  const char* tables[] = {"lab2/sim/DS_CONTROL/mode/enabled?", "sim/DS_CONTROL/x", "a/b/sim"};
  for (const char* table : tables) other.Publish("lab1/sim/x", "1", table, "2");
  other.Publish("lab1/sim/x", "1", "answers/sims/probe", "3");
  ASSERT_TRUE(WaitUntil([&] { return other.Heard("answers/sims/probe") > 0; }));
  // Below the reply prefix no table can be, whatever a level is called (a user named sim).
  other.Publish("lab1/sim/x", "1", "kessa-reply/sim/probe", "4");
  ASSERT_TRUE(WaitUntil([&] { return other.Heard("kessa-reply/sim/probe") > 0; }));
  for (const char* table : tables) EXPECT_EQ(other.Heard(table), 0) << table;
}

}  // namespace
}  // namespace kessa
