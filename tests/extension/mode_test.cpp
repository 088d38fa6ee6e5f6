// Mode, enable and e-stop rules, as one table of transitions on one extension.
#include <gtest/gtest.h>

#include "expect.h"
#include "extension_harness.h"

namespace {

using telvane_test::Push;
using testing_support::Describe;
using testing_support::ExtensionHarness;

// The state a row starts from, with teleoperated always selected. Stopped also means disabled,
// since setting the stop turns the enable off.
enum class Status { kDisabled, kEnabled, kEstopped };
const char* Name(Status s) {
  return s == Status::kDisabled ? "Disabled" : (s == Status::kEnabled ? "Enabled" : "E-stopped");
}

// The five mode entries as a client reads them. Rows and ReadEntries fill this by position, so the
// field order must match the order of the braces in both.
struct Entries {
  bool teleop, autonomous, test, enabled, estop;
};

// Back to teleoperated, disabled, no e-stop, then into `status`.
void Prepare(ExtensionHarness& h, Status status) {
  // The stop is cleared first because an enable is refused while it is set. Selecting teleoperated
  // disables only when another mode was selected; if it was selected already, nothing changes, so
  // the enable is written false on its own as well.
  h.WriteBool("mode/estop?", false);
  h.WriteBool("mode/teleop?", true);
  h.WriteBool("mode/enabled?", false);
  if (status == Status::kEnabled) h.WriteBool("mode/enabled?", true);
  if (status == Status::kEstopped) h.WriteBool("mode/estop?", true);
  // The preparation makes pushes of its own. They have to be handled before the record is cleared,
  // or they would be counted among the calls of the row under test.
  h.Sync();
  h.ClearCalls();
}

// Reads back what the clients see, which can differ from what was written when the extension
// refuses a write. A missing or non-boolean entry fails the test under its key and counts as
// false, so a null value is never dereferenced.
Entries ReadEntries(ExtensionHarness& h) {
  auto b = [&](const char* key) {
    auto v = h.Read(key);
    EXPECT_TRUE(v && v->IsBoolean()) << key;
    return v && v->IsBoolean() && *v->GetBoolean();
  };
  return {b("mode/teleop?"), b("mode/auto?"), b("mode/test?"), b("mode/enabled?"),
          b("mode/estop?")};
}

// One write made from a known state, with the exact host calls and entries it must lead to. An
// empty call list means that the write must push nothing.
struct Transition {
  Status before;
  const char* key;
  const char* value;  // "true", "false" or a string that is no boolean
  std::vector<std::string> calls;
  Entries after;
};

// For example, the row that writes true to "mode/auto?" while enabled starts from teleoperated and
// enabled. It expects one push with autonomous 1 and enabled 0, after which only the autonomous
// entry reads true.
TEST(ModeRules, TransitionTable) {
  ExtensionHarness h;
  ASSERT_EQ(h.Init(), 0);
  const std::vector<std::string> none;
  const Transition table[] = {
      // Another mode's entry set true selects it and disables.
      {Status::kDisabled,
       "mode/auto?",
       "true",
       Push(1, 0, 0, 0),
       {false, true, false, false, false}},
      {Status::kEnabled,
       "mode/auto?",
       "true",
       Push(1, 0, 0, 0),
       {false, true, false, false, false}},
      {Status::kEstopped,
       "mode/auto?",
       "true",
       Push(1, 0, 0, 1),
       {false, true, false, false, true}},
      {Status::kDisabled,
       "mode/test?",
       "true",
       Push(0, 1, 0, 0),
       {false, false, true, false, false}},
      // The selected mode's entry: true changes nothing, false is put back.
      {Status::kDisabled, "mode/teleop?", "true", none, {true, false, false, false, false}},
      {Status::kEnabled, "mode/teleop?", "true", none, {true, false, false, true, false}},
      {Status::kEstopped, "mode/teleop?", "true", none, {true, false, false, false, true}},
      {Status::kDisabled, "mode/teleop?", "false", none, {true, false, false, false, false}},
      {Status::kEnabled, "mode/teleop?", "false", none, {true, false, false, true, false}},
      {Status::kEstopped, "mode/teleop?", "false", none, {true, false, false, false, true}},
      // Another mode's entry set false stays false.
      {Status::kDisabled, "mode/auto?", "false", none, {true, false, false, false, false}},
      {Status::kEnabled, "mode/test?", "false", none, {true, false, false, true, false}},
      {Status::kEstopped, "mode/auto?", "false", none, {true, false, false, false, true}},
      // Enable and disable; an enable during an e-stop is refused and written back.
      {Status::kDisabled,
       "mode/enabled?",
       "true",
       Push(0, 0, 1, 0),
       {true, false, false, true, false}},
      {Status::kEnabled,
       "mode/enabled?",
       "true",
       Push(0, 0, 1, 0),
       {true, false, false, true, false}},
      {Status::kEstopped,
       "mode/enabled?",
       "true",
       Push(0, 0, 0, 1),
       {true, false, false, false, true}},
      {Status::kDisabled,
       "mode/enabled?",
       "false",
       Push(0, 0, 0, 0),
       {true, false, false, false, false}},
      {Status::kEnabled,
       "mode/enabled?",
       "false",
       Push(0, 0, 0, 0),
       {true, false, false, false, false}},
      {Status::kEstopped,
       "mode/enabled?",
       "false",
       Push(0, 0, 0, 1),
       {true, false, false, false, true}},
      // The emergency stop disables; clearing it leaves the robot disabled.
      {Status::kDisabled,
       "mode/estop?",
       "true",
       Push(0, 0, 0, 1),
       {true, false, false, false, true}},
      {Status::kEnabled,
       "mode/estop?",
       "true",
       Push(0, 0, 0, 1),
       {true, false, false, false, true}},
      {Status::kEstopped,
       "mode/estop?",
       "true",
       Push(0, 0, 0, 1),
       {true, false, false, false, true}},
      {Status::kEstopped,
       "mode/estop?",
       "false",
       Push(0, 0, 0, 0),
       {true, false, false, false, false}},
      {Status::kDisabled,
       "mode/estop?",
       "false",
       Push(0, 0, 0, 0),
       {true, false, false, false, false}},
      {Status::kEnabled,
       "mode/estop?",
       "false",
       Push(0, 0, 1, 0),
       {true, false, false, true, false}},
      // A value of another type is refused: no state change, no push, the accepted state shown.
      {Status::kEnabled, "mode/auto?", "1", none, {true, false, false, true, false}},
      {Status::kDisabled, "mode/enabled?", "yes", none, {true, false, false, false, false}},
      {Status::kEnabled, "mode/enabled?", "0", none, {true, false, false, true, false}},
      {Status::kEnabled, "mode/estop?", "1", none, {true, false, false, true, false}},
      {Status::kEstopped, "mode/estop?", "off", none, {true, false, false, false, true}},
      // During an e-stop the enable is refused without looking at the value at all.
      {Status::kEstopped,
       "mode/enabled?",
       "yes",
       Push(0, 0, 0, 1),
       {true, false, false, false, true}},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(std::string(Name(row.before)) + ": " + row.key + " = " + row.value);
    // All rows share one extension, so each starts by undoing what the last one left, such as the
    // test mode selected by the fourth row.
    Prepare(h, row.before);
    std::string value = row.value;
    if (value == "true" || value == "false") {
      h.WriteBool(row.key, value == "true");
    } else if (value == "1" || value == "0") {
      // "1" and "0" go out as numbers and other words as strings, so both kinds of wrong type are
      // tried. A number is not taken as a boolean: 0 written to the enable leaves an enabled robot
      // enabled.
      h.WriteDouble(row.key, value == "1" ? 1.0 : 0.0);
    } else {
      h.WriteString(row.key, value);
    }
    h.Sync();
    // The whole list is compared, so a second push, a missing call or a changed order fails the
    // row, even if the final state is right.
    EXPECT_EQ(Describe(h.ListenerCalls()), row.calls);
    Entries e = ReadEntries(h);
    EXPECT_EQ(e.teleop, row.after.teleop);
    EXPECT_EQ(e.autonomous, row.after.autonomous);
    EXPECT_EQ(e.test, row.after.test);
    EXPECT_EQ(e.enabled, row.after.enabled);
    EXPECT_EQ(e.estop, row.after.estop);
  }
}

// Starts from autonomous rather than teleoperated, which the table does not cover. The single
// expected push carries the new mode and the disable together, so the host is never told of test
// mode while still enabled.
TEST(ModeRules, SwitchingModeWhileEnabledDisablesInOnePush) {
  ExtensionHarness h;
  ASSERT_EQ(h.Init(), 0);
  h.WriteBool("mode/auto?", true);
  h.WriteBool("mode/enabled?", true);
  h.Sync();
  h.ClearCalls();
  h.WriteBool("mode/test?", true);
  h.Sync();
  EXPECT_EQ(Describe(h.ListenerCalls()), Push(0, 1, 0, 0));
  EXPECT_FALSE(*h.Read("mode/enabled?")->GetBoolean());
  EXPECT_TRUE(*h.Read("mode/test?")->GetBoolean());
  EXPECT_FALSE(*h.Read("mode/auto?")->GetBoolean());
}

// The three writes are handled in order before the first check. Had clearing the stop brought back
// the earlier enable, the state would read enabled here.
TEST(ModeRules, ClearingTheEstopNeedsAFreshEnable) {
  ExtensionHarness h;
  ASSERT_EQ(h.Init(), 0);
  h.WriteBool("mode/enabled?", true);
  h.WriteBool("mode/estop?", true);
  h.WriteBool("mode/estop?", false);
  h.Sync();
  // Asks for the state the host side holds, not the entries, so this shows what the robot program
  // would get.
  EXPECT_FALSE(vexa::GetDriverStationState().enabled);
  EXPECT_FALSE(vexa::GetDriverStationState().estop);
  // The same write that is refused during a stop is accepted now, which shows that the stop leaves
  // no lasting block.
  h.WriteBool("mode/enabled?", true);
  h.Sync();
  EXPECT_TRUE(vexa::GetDriverStationState().enabled);
  EXPECT_TRUE(*h.Read("mode/enabled?")->GetBoolean());
  // "estop?" keeps what the client wrote; the extension never rewrites it for a boolean.
  EXPECT_FALSE(*h.Read("mode/estop?")->GetBoolean());
}

}  // namespace
