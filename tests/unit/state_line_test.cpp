// vexa-sim's printed line names the mode with the words the host's view of the table uses.
#include "state_line.h"

#include <gtest/gtest.h>

namespace {

TEST(StateLine, NamesTheModeAsTheHostsViewDoes) {
  struct Case {
    bool autonomous, test;
    const char* name;
  };
  const Case cases[] = {{false, false, "teleop"},
                        {true, false, "auto"},
                        {false, true, "test"},
                        {true, true, "test"}};  // as a robot program asking IsTest first sees it
  for (const auto& c : cases) {
    vexa::DriverStationState s;
    s.autonomous = c.autonomous;
    s.test = c.test;
    s.enabled = true;
    s.alliance_station_id = 4;
    s.match_time = 20;
    EXPECT_EQ(vexa_sim::ModeName(s), c.name);
    EXPECT_EQ(vexa_sim::FormatStateLine(s),
              std::string("ds: mode=") + c.name +
                  " enabled=1 estop=0 fms=0 ds=0 station=blue2 match_time=20");
  }
}

}  // namespace
