// What the tests' own servers rely on to be theirs: a held port refuses clients and other
// binds but lets a server that sets SO_REUSEADDR listen, and a broker never passes for started
// on a port where another server answers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "broker.h"
#include "port_hold.h"
#include "process.h"

namespace {

using testing_support::Broker;
using testing_support::LoopbackAddress;
using testing_support::PortHold;

// A socket on 127.0.0.1:`port`, closed by the destructor.
class Socket {
 public:
  Socket() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() { close(fd_); }
  void ReuseAddress() {
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  bool Bind(int port) {
    sockaddr_in addr = LoopbackAddress(port);
    return bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  bool Listen() { return listen(fd_, 4) == 0; }
  bool Connect(int port) {
    sockaddr_in addr = LoopbackAddress(port);
    return connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }

 private:
  int fd_;
};

TEST(PortHold, RefusesClientsAndOtherBindsAndLetsAServerListen) {
  struct Case {
    const char* name;
    PortHold::Sharing sharing;
    bool server_may_listen;
  };
  const Case cases[] = {{"for a server", PortHold::Sharing::kServers, true},
                        {"for nobody", PortHold::Sharing::kNobody, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PortHold hold(c.sharing);
    EXPECT_FALSE(Socket().Connect(hold.port())) << "something answers on a held port";
    EXPECT_FALSE(Socket().Bind(hold.port())) << "a plain bind (another test's hold) got it";
    Socket server;
    server.ReuseAddress();
    bool listening = server.Bind(hold.port()) && server.Listen();
    EXPECT_EQ(listening, c.server_may_listen);
    if (listening) {
      EXPECT_TRUE(Socket().Connect(hold.port()));
    }
  }
}

// Another server got to the held port first (it set SO_REUSEADDR, as mosquitto does): the
// broker must not be taken for started because something answers there.
TEST(PortHold, ABrokerOnAPortAnotherServerTookSaysSoInsteadOfStarting) {
  PortHold hold;
  Socket stranger;
  stranger.ReuseAddress();
  ASSERT_TRUE(stranger.Bind(hold.port()) && stranger.Listen());
  try {
    Broker broker("", hold);
    ADD_FAILURE() << "started on a port another server listens on";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Address already in use"), std::string::npos) << e.what();
  }
}

}  // namespace
