// Peers that cannot be trusted or do not answer. mqtts:// against a real TLS listener works
// with the CA that signed the broker, and every set-up that cannot be trusted ends connecting
// for good, with a reason, and without one byte in clear (a listener that only records shows
// what a client sent it). A peer that takes the connection and never answers, or a broker
// that freezes, is named as such within seconds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "broker.h"
#include "kessa/kessa.h"
#include "kessa/value.h"
#include "process.h"
#include "raw_client.h"
#include "telvane_run.h"
#include "wait.h"

namespace {

using testing_support::Broker;
using testing_support::Process;
using testing_support::TempDir;
using testing_support::WaitUntil;

void Run(const std::vector<std::string>& argv) {
  std::string command;
  for (const auto& a : argv) command += "'" + a + "' ";
  ASSERT_EQ(std::system((command + ">/dev/null 2>&1").c_str()), 0) << command;
}

// A CA, a server certificate it signed for `san`, and a second CA that signed nothing here.
struct Certificates {
  Certificates(const std::string& dir, const std::string& san)
      : ca(dir + "/ca.pem"),
        other_ca(dir + "/other-ca.pem"),
        cert(dir + "/server.pem"),
        key(dir + "/server.key") {
    const std::string ec = "ec_paramgen_curve:P-256";
    Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout",
         dir + "/ca.key", "-out", ca, "-days", "2", "-subj", "/CN=telvane test CA"});
    Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout",
         dir + "/other.key", "-out", other_ca, "-days", "2", "-subj", "/CN=another CA"});
    Run({"openssl", "req", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout", key, "-out",
         dir + "/server.csr", "-subj", "/CN=broker"});
    std::ofstream(dir + "/ext") << "subjectAltName=" << san << "\n";
    Run({"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", ca, "-CAkey",
         dir + "/ca.key", "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", dir + "/ext"});
    // The broker reads its certificate and key after it has dropped root for its own user.
    if (getuid() == 0) {
      if (const passwd* pw = getpwnam("mosquitto")) {
        if (chmod(dir.c_str(), 0711) != 0) ADD_FAILURE() << "chmod " << dir;
        if (chown(key.c_str(), pw->pw_uid, pw->pw_gid) != 0) ADD_FAILURE() << "chown " << key;
      }
    }
  }
  std::string ca, other_ca, cert, key;
};

// Accepts connections on a free loopback port and keeps the first bytes each one sends.
class RecordingListener {
 public:
  RecordingListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = testing_support::LoopbackAddress(0);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~RecordingListener() {
    stop_ = true;
    thread_.join();
    for (int conn : held_) close(conn);
    close(fd_);
  }
  int port() const { return port_; }
  std::string Received() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }

 private:
  void Run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      // It never answers and never closes: whatever the client sends in its first half
      // second is what it would have sent to anyone.
      for (int i = 0; i < 10 && !stop_; ++i) {
        pollfd c{conn, POLLIN, 0};
        if (poll(&c, 1, 50) <= 0) continue;
        char buf[4096];
        ssize_t n = read(conn, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard<std::mutex> lock(mu_);
        received_.append(buf, static_cast<size_t>(n));
      }
      held_.push_back(conn);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string received_;
  std::vector<int> held_;  // the listener thread's own
  std::thread thread_;
};

class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    certs_ = std::make_unique<Certificates>(dir_.path(), "IP:127.0.0.1");
    broker_ = std::make_unique<Broker>(
        "", std::vector<std::string>{"certfile " + certs_->cert + "\nkeyfile " + certs_->key});
    tls_port_ = broker_->listener_port(0);
  }

  // A client instance for `url` trusting `ca`; records the reason if it gives up for good.
  kessa::InstanceHandle Connect(const std::string& url, const std::string& ca,
                                kessa::InstanceRole role = kessa::InstanceRole::kClient) {
    kessa::InstanceOptions options;
    options.role = role;
    options.username = "operator";
    options.password = kPassword;
    options.ca_file = ca;
    std::string error;
    kessa::InstanceHandle handle = kessa::CreateInstance(url, options, &error);
    EXPECT_NE(handle, 0u) << error;
    // The handler takes itself away: no lock of the store's is held while it runs.
    kessa::SetFatalErrorHandler(handle, [this, handle](const std::string& why) {
      kessa::SetFatalErrorHandler(handle, nullptr);
      std::lock_guard<std::mutex> lock(mu_);
      fatal_ = why;
    });
    instances_.push_back(handle);
    return handle;
  }
  std::string Fatal() {
    std::lock_guard<std::mutex> lock(mu_);
    return fatal_;
  }
  void TearDown() override {
    for (auto handle : instances_) kessa::DestroyInstance(handle);
    if (HasFailure()) std::fprintf(stderr, "broker log:\n%s\n", broker_->Log().c_str());
  }

  static constexpr const char* kPassword = "tls-test-s3cret";
  TempDir dir_;
  std::unique_ptr<Certificates> certs_;
  int tls_port_ = 0;
  std::unique_ptr<Broker> broker_;
  std::vector<kessa::InstanceHandle> instances_;
  std::mutex mu_;
  std::string fatal_;
};

TEST_F(PeerTest, TheSigningCaConnectsAndAWriteGoesThrough) {
  auto writer = Connect("mqtts://127.0.0.1:" + std::to_string(tls_port_), certs_->ca,
                        kessa::InstanceRole::kOwner);
  auto reader = Connect("mqtts://127.0.0.1:" + std::to_string(tls_port_), certs_->ca);
  kessa::ShareRoot(reader, "sim");
  auto in = kessa::GetEntry(reader, "sim/probe");
  ASSERT_TRUE(kessa::WaitForConnection(writer, std::chrono::seconds(10))) << Fatal();
  ASSERT_TRUE(kessa::WaitForConnection(reader, std::chrono::seconds(10))) << Fatal();
  kessa::SetEntryTypeValue(kessa::GetEntry(writer, "sim/probe"), kessa::MakeDouble(7));
  kessa::Flush(writer);
  EXPECT_TRUE(WaitUntil([&] {
    auto v = kessa::GetEntryValue(in);
    return v && v->GetDouble() == 7.0;
  }));
  EXPECT_EQ(Fatal(), "");
}

// Each of these would have to trust a peer it cannot verify, or talk in clear: connecting
// ends for good, with the reason.
TEST_F(PeerTest, EveryUntrustedPeerEndsConnectingWithItsReason) {
  struct Case {
    const char* name;
    std::string url;
    std::string ca;
    const char* reason;
  };
  const std::string tls = std::to_string(tls_port_);
  const Case cases[] = {
      {"a CA that did not sign the broker", "mqtts://127.0.0.1:" + tls, certs_->other_ca,
       "certificate verify failed"},
      {"a host name the certificate does not name", "mqtts://localhost:" + tls, certs_->ca,
       "certificate verify failed"},
      {"a file that is no certificate", "mqtts://127.0.0.1:" + tls, certs_->key, "no certificate"},
      {"a CA file that does not exist", "mqtts://127.0.0.1:" + tls, dir_.path() + "/none.pem",
       "No such file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(mu_);
      fatal_.clear();
    }
    auto handle = Connect(c.url, c.ca);
    ASSERT_TRUE(WaitUntil([&] { return !Fatal().empty(); }, std::chrono::seconds(10)));
    EXPECT_NE(Fatal().find(c.reason), std::string::npos) << Fatal();
    EXPECT_FALSE(kessa::IsConnected(handle));
  }
}

// A peer that hangs up (a broker with no room left) and a CA file that is missing for a while
// after a first session are outages: retried until they pass, never fatal, never in clear.
TEST_F(PeerTest, PassingTroubleIsRetried) {
  const std::string url = "mqtts://127.0.0.1:" + std::to_string(tls_port_);
  {
    Broker full("", {"max_connections 1\ncertfile " + certs_->cert + "\nkeyfile " + certs_->key});
    const std::string full_url = "mqtts://127.0.0.1:" + std::to_string(full.listener_port(0));
    auto first = Connect(full_url, certs_->ca);
    ASSERT_TRUE(kessa::WaitForConnection(first, std::chrono::seconds(10)));
    auto second = Connect(full_url, certs_->ca);
    EXPECT_FALSE(WaitUntil([&] { return !Fatal().empty(); }, std::chrono::seconds(2)));
    kessa::DestroyInstance(first);
    instances_.erase(instances_.begin());
    EXPECT_TRUE(kessa::WaitForConnection(second, std::chrono::seconds(10))) << Fatal();
  }

  std::string ca = dir_.path() + "/moving-ca.pem";
  std::filesystem::copy_file(certs_->ca, ca);
  auto handle = Connect(url, ca);
  ASSERT_TRUE(kessa::WaitForConnection(handle, std::chrono::seconds(10)));
  std::filesystem::rename(ca, ca + ".away");
  broker_->Stop();
  ASSERT_TRUE(WaitUntil([&] { return !kessa::IsConnected(handle); }));
  broker_->Start();
  EXPECT_FALSE(WaitUntil([&] { return !Fatal().empty(); }, std::chrono::seconds(2)));
  std::filesystem::rename(ca + ".away", ca);
  EXPECT_TRUE(kessa::WaitForConnection(handle, std::chrono::seconds(10))) << Fatal();
  EXPECT_EQ(Fatal(), "");
}

// What goes out first on an mqtts:// link is a TLS handshake, never MQTT's CONNECT with the
// login in it: a listener that never answers hears nothing else.
TEST_F(PeerTest, NothingGoesOutInClear) {
  RecordingListener plain;
  auto handle = Connect("mqtts://127.0.0.1:" + std::to_string(plain.port()), certs_->ca);
  ASSERT_TRUE(WaitUntil([&] { return !plain.Received().empty(); }));
  EXPECT_FALSE(kessa::IsConnected(handle));
  std::string heard = plain.Received();
  EXPECT_EQ(static_cast<unsigned char>(heard[0]), 0x16) << "not a TLS handshake record";
  EXPECT_EQ(heard.find("MQTT"), std::string::npos);
  EXPECT_EQ(heard.find("operator"), std::string::npos);
  EXPECT_EQ(heard.find(kPassword), std::string::npos);
}

// telvane asks the simulator whether it runs over a connection of its own: over mqtts:// that
// one trusts the same CA, or the simulator would look frozen.
TEST_F(PeerTest, TelvaneAsksTheSimulatorOverTls) {
  const std::string url = "mqtts://127.0.0.1:" + std::to_string(tls_port_);
  auto sim = testing_support::StartSim(url, "", "", dir_, {{"KESSA_CA_FILE", certs_->ca}});
  const std::map<std::string, std::string> env = {
      {"KESSA_URL", url}, {"KESSA_NAMESPACE", ""}, {"KESSA_CA_FILE", certs_->ca}};
  auto status = testing_support::RunTelvane({"--timeout", "10", "status"}, env, dir_);
  EXPECT_EQ(status.status, 0) << status.out << status.err;
  EXPECT_NE(status.out.find("simulator: running"), std::string::npos) << status.out;
  auto list = testing_support::RunTelvane({"list"}, env, dir_);
  EXPECT_EQ(list.status, 0) << list.out << list.err;
  EXPECT_NE(list.out.find("(none)               yes "), std::string::npos) << list.out;
  sim->Stop(SIGTERM, std::chrono::milliseconds(5000));
}

// The simulator does not look started when its broker cannot be trusted: a setting it cannot
// use ends it with status 2 and a line that says why.
TEST_F(PeerTest, TheSimulatorExitsWhenTheBrokerCannotBeTrusted) {
  Process sim({VEXA_SIM_PATH, "--quiet", "--extension", TELVANE_EXTENSION_PATH},
              {{"KESSA_URL", "mqtts://127.0.0.1:" + std::to_string(tls_port_)},
               {"KESSA_CA_FILE", certs_->other_ca}},
              dir_.path() + "/sim");
  auto status = sim.Wait(std::chrono::seconds(20));
  ASSERT_TRUE(status) << sim.Stderr();
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 2) << sim.Stderr();
  EXPECT_NE(sim.Stderr().find("certificate verify failed"), std::string::npos) << sim.Stderr();
}

TEST_F(PeerTest, APeerThatNeverAnswersAndAFrozenBrokerAreNamed) {
  RecordingListener silent;
  auto start = [&](int port, const std::string& name) {
    return std::make_unique<Process>(
        std::vector<std::string>{VEXA_SIM_PATH, "--quiet", "--extension", TELVANE_EXTENSION_PATH},
        std::map<std::string, std::string>{
            {"KESSA_URL", "mqtt://127.0.0.1:" + std::to_string(port)}},
        dir_.path() + "/" + name);
  };
  auto said = [](Process& p, const char* text) {
    return p.Stderr().find(text) != std::string::npos;
  };
  auto mute = start(silent.port(), "mute");
  EXPECT_TRUE(WaitUntil([&] { return said(*mute, "accepted the connection but never answered"); },
                        std::chrono::seconds(15)))
      << mute->Stderr();

  auto sim = start(broker_->port(), "frozen");
  testing_support::RawClient watcher(broker_->port(), "sim/DS_STATE/alive?");
  ASSERT_TRUE(WaitUntil([&] { return watcher.Count("sim/DS_STATE/alive?") > 0; }));
  broker_->Signal(SIGSTOP);
  bool named = WaitUntil([&] { return said(*sim, "the broker stopped answering"); },
                         std::chrono::seconds(20));
  broker_->Signal(SIGCONT);
  EXPECT_TRUE(named) << sim->Stderr();
}

}  // namespace
