/*
 * Tests the C calls that set one driver station state for the whole process, the observers that
 * see those calls, the new-data counter and the extension loader. The setters take no handle, so
 * state outlives a test: counts are compared with a reading taken just before, not with zero. The
 * loader is judged by the string it returns, empty on success, against fixture libraries in
 * FIXTURE_DIR.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "process.h"

#include "vexa/host.h"
#include "vexa/loader.h"
#include "vexa/vexa.h"

namespace vexa {
namespace {

TEST(Host, SettersKeepTheStateAndObserversSeeEveryCallInOrder) {
  std::vector<HostCall> calls;
  int id = AddCallObserver([&](const HostCall& c) { calls.push_back(c); });
  VEXA_SetDriverStationAutonomous(1);
  VEXA_SetDriverStationTest(0);
  VEXA_SetDriverStationEnabled(7);  // any nonzero flag is 1
  VEXA_SetDriverStationEStop(0);
  VEXA_SetDriverStationFmsAttached(0);
  VEXA_SetDriverStationDsAttached(1);
  VEXA_SetDriverStationAllianceStationId(4);
  VEXA_SetDriverStationMatchTime(16.666666666666668);
  VEXA_NotifyDriverStationNewData();
  // The observer writes to `calls` by reference, so it has to go before that vector does.
  RemoveCallObserver(id);
  VEXA_SetDriverStationEnabled(0);  // not observed any more

  // Eight setters and one notice; a shorter list must end the test here, since calls[8] is read
  // below.
  ASSERT_EQ(calls.size(), 9u);
  EXPECT_EQ(calls[0].fn, HostFunction::kAutonomous);
  EXPECT_EQ(calls[2].value, 1.0);
  EXPECT_EQ(calls[6].value, 4.0);
  EXPECT_EQ(calls[7].value, 16.666666666666668);
  EXPECT_EQ(calls[8].fn, HostFunction::kNewData);
  // Equal times are allowed, as two calls can fall on the same clock reading.
  for (size_t i = 1; i < calls.size(); ++i) EXPECT_LE(calls[i - 1].t_ns, calls[i].t_ns);
  EXPECT_EQ(HostFunctionName(calls[2].fn), "VEXA_SetDriverStationEnabled");

  DriverStationState s = GetDriverStationState();
  EXPECT_TRUE(s.autonomous);
  // The last, unobserved call set this to 0, so a setter takes effect with nobody watching.
  EXPECT_FALSE(s.enabled);
  EXPECT_TRUE(s.ds_attached);
  EXPECT_EQ(s.alliance_station_id, 4);
  EXPECT_EQ(s.match_time, 16.666666666666668);
}

TEST(Host, NoticesAreCountedAndWakeTheirWaiters) {
  // Unwatched, a notice takes a path of its own: it counts all the same.
  uint64_t unwatched = GetNewDataCount();
  for (int i = 0; i < 3; ++i) VEXA_NotifyDriverStationNewData();
  EXPECT_EQ(GetNewDataCount(), unwatched + 3);

  // Read before the thread starts, so a notice that lands before the wait begins still counts as
  // newer than `before`.
  uint64_t before = GetNewDataCount();
  std::thread other([] { VEXA_NotifyDriverStationNewData(); });
  uint64_t after = WaitForNewData(before, std::chrono::milliseconds(10000));
  other.join();
  EXPECT_EQ(after, before + 1);
  // Without a notice the wait ends at its timeout with the count unchanged.
  EXPECT_EQ(WaitForNewData(after, std::chrono::milliseconds(1)), after);
}

TEST(Loader, ReportsEachFailureWithTheFileAndTheCause) {
  struct Case {
    std::string path;
    std::string cause;
  };
  const std::string dir = FIXTURE_DIR;
  const Case cases[] = {
      {dir + "/does-not-exist.so", "cannot load extension"},
      {dir + "/libfixture_no_entry.so", "has no entry VEXA_InitExtension"},
      {dir + "/libfixture_returns_one.so", "returned 1"},
      {dir + "/libfixture_throws.so", "threw: broken on purpose"},
  };
  for (const auto& c : cases) {
    std::string error = LoadExtension(c.path);
    EXPECT_NE(error.find(c.path), std::string::npos) << error;
    EXPECT_NE(error.find(c.cause), std::string::npos) << error;
  }
}

// However a file is named, it is initialised once; another file is another extension, even
// with the same bytes.
TEST(Loader, InitialisesEachFileOnceWhateverNamesIt) {
  const std::string dir = FIXTURE_DIR;
  const std::string first = dir + "/libfixture_counts_inits.so";
  testing_support::TempDir temp;
  const std::string link = temp.path() + "/link.so";
  const std::string copy = temp.path() + "/copy.so";
  ASSERT_EQ(symlink(first.c_str(), link.c_str()), 0);
  std::filesystem::copy_file(first, copy);
  // RTLD_NOLOAD finds a library only if it is already in the process, so counting cannot itself
  // load one.
  auto count = [](const std::string& path) {
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(library, nullptr) << path;
    auto fn = reinterpret_cast<int (*)()>(dlsym(library, "FixtureInitCount"));
    return fn != nullptr ? fn() : -1;
  };

  struct Case {
    std::string path;
    std::string loaded_as;  // empty: initialised by this call
  };
  // Order matters: the first row initialises the file, and the next three must name that first
  // path, even through "/./" or the symlink.
  const Case cases[] = {
      {first, ""},   {first, first}, {dir + "/./libfixture_counts_inits.so", first},
      {link, first}, {copy, ""},     {copy, copy},
  };
  for (const auto& c : cases) {
    // Starts non-empty to prove that a call which initialises the file clears it.
    std::string loaded_as = "stale";
    EXPECT_EQ(LoadExtension(c.path, &loaded_as), "") << c.path;
    EXPECT_EQ(loaded_as, c.loaded_as) << c.path;
  }
  // Four loads under three names, one initialisation.
  EXPECT_EQ(count(first), 1);
  EXPECT_EQ(count(copy), 1);
}

}  // namespace
}  // namespace vexa
