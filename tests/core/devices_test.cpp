/*
 * Checks how audio inputs are classified by name, sorted best first and found again by a
 * remembered name. Most tests feed hand-made lists to the functions, so their results don't depend
 * on hardware; the later ones query the real audio library and mostly assert what must hold on
 * whatever machine runs them. The last two form a pair: the parent starts this test binary again
 * with a directory in its environment, the child lists devices with its output pointed at files
 * there, and the parent reads those files back.
 */
#include "core/devices.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

// POSIX leaves it to the program to declare this; the parent test copies it to build the child's
// environment.
extern char** environ;

namespace qvlf {
namespace {

const char* const ROOM_WARNING = "This records the room. On a video call with headphones on, only your side is captured.";
const char* const NO_INPUT_WARNING = "No microphone found. Check macOS Privacy settings for this app.";

Device device_named(std::string name, int index = 0, bool is_default = false) {
  return Device{index, std::move(name), 2, is_default};
}

TEST(Device, NamesAreRecognisedAsLoopbackInputsBySubstringInAnyCase) {
  struct Case { const char* name; bool both_sides; };
  // The separator counts: "Multi-Output" and "multi output" match, "Multioutput" does not.
  const Case cases[] = {
      {"BlackHole 2ch", true},
      {"LOOPBACK Audio", true},
      {"My Aggregate Device", true},
      {"MacBook Multi-Output Device", true},
      {"multi output", true},
      {"Soundflower (2ch)", true},
      {"Virtual Audio Cable", true},
      {"VB-CABLE Output", true},
      {"Existential Audio Kit", true},
      {"superloopbacks", true},            // a hint inside a longer word still counts
      {"BLACKHOLEx16", true},
      {"MacBook Pro Microphone", false},
      {"Black Hole", false},               // hints match literally, blanks included
      {"Multioutput", false},
      {"", false},
  };
  // Flag, label and warning are checked together so that they can't disagree about the same
  // device.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Device device = device_named(c.name);
    EXPECT_EQ(device.captures_system_audio(), c.both_sides);
    EXPECT_EQ(device.label(), std::string(c.name) + (c.both_sides ? " (both sides of a call)" : " (this room only)"));
    EXPECT_EQ(capture_warning(device), c.both_sides ? "" : ROOM_WARNING);
  }
}

TEST(Device, NamesAreLowerCasedByUnicodeRules) {
  // Upper-case letters beyond ASCII must lower-case too, or a hint never matches a name written in capitals.
  EXPECT_TRUE(device_named("ÉCRAN AGGREGATE").captures_system_audio());
  EXPECT_FALSE(device_named("Micro intégré").captures_system_audio());
}

TEST(CaptureWarning, NoInputAsksForPermission) { EXPECT_EQ(capture_warning(std::nullopt), NO_INPUT_WARNING); }

std::vector<std::string> names(const std::vector<Device>& devices) {
  std::vector<std::string> out;
  for (const Device& d : devices) out.push_back(d.name);
  return out;
}

TEST(InputDevicesFrom, ListsInputsTrimmedAndBestFirst) {
  struct Case {
    const char* name;
    std::vector<_RawDevice> raw;
    // A position in `raw`, with output-only entries counted; -1 or a position past the end marks
    // no device.
    int default_index;
    std::vector<std::string> want;
  };
  // In the first case position 2 is Mic B. The loopbacks at 1 and 3 still go ahead of it, and Mic
  // A at 0 comes last because it is neither loopback nor default.
  const Case cases[] = {
      {"loopbacks by index, then the default microphone, then the other microphone",
       {{"Mic A", 1}, {"BlackHole 2ch", 2}, {"Mic B", 1}, {"Aggregate", 4}}, 2,
       {"BlackHole 2ch", "Aggregate", "Mic B", "Mic A"}},
      {"a default loopback input comes first of all",
       {{"Loopback X", 2}, {"Mic", 1}, {"BlackHole", 2}}, 2, {"BlackHole", "Loopback X", "Mic"}},
      {"output-only devices never appear", {{"Speakers", 0}, {"Mic", 1}, {"HDMI", -1}}, 0, {"Mic"}},
      {"names are trimmed", {{"  Mic  \t", 1}, {"\u00a0BlackHole\u2003", 2}}, -1, {"BlackHole", "Mic"}},
      {"a device without a name is called by its index", {{"Speakers", 0}, {std::nullopt, 1}}, -1, {"Input 1"}},
      {"an unmatched default marks none", {{"Mic A", 1}, {"Mic B", 1}}, 7, {"Mic A", "Mic B"}},
      {"no devices", {}, -1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(names(_input_devices_from(c.raw, c.default_index)), c.want);
  }
}

TEST(InputDevicesFrom, KeepsIndexChannelsAndDefaultOfEachDevice) {
  // An index stays the position in the raw list after filtering and sorting: dropping Speakers at
  // 0 leaves Mic at 1, and BlackHole keeps 2 although it is listed first.
  const std::vector<Device> devices = _input_devices_from({{"Speakers", 0}, {" Mic ", 2}, {"BlackHole", 16}}, 1);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0], (Device{2, "BlackHole", 16, false}));
  EXPECT_EQ(devices[1], (Device{1, "Mic", 2, true}));
  EXPECT_EQ(devices[1].label(), "Mic (this room only)");
}

TEST(FindDevice, ResolvesTheRememberedNameOrFallsBackToTheBest) {
  // Index 3 stands first, so it marks a fallback, and two devices share the name "Mic" so that the
  // tie can be told apart by index 1 or 5.
  const std::vector<Device> devices = {device_named("BlackHole", 3), device_named("Mic", 1, true),
                                       device_named("USB Mic", 4), device_named("Mic", 5)};
  struct Case { const char* name; const char* remembered; std::optional<int> want_index; };
  const Case cases[] = {
      {"exact name", "USB Mic", 4},
      {"empty name gives the first", "", 3},
      {"case differs", "usb mic", 3},
      {"surrounding blanks are not trimmed", " USB Mic", 3},
      {"unknown name", "Headset", 3},
      {"shared name: the one listed first", "Mic", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Device> found = find_device(devices, c.remembered);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->index, c.want_index);
  }
  // With no first device to fall back on, the result is empty whatever name was remembered.
  EXPECT_FALSE(find_device({}, "Mic").has_value());
  EXPECT_FALSE(find_device({}, "").has_value());
}

// Against the real library: whatever the machine offers, the list keeps its promises.
TEST(InputDevices, ReadsTheAudioLibrary) {
  const std::vector<Device> devices = input_devices();
  int defaults = 0;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    SCOPED_TRACE(devices[i].name);
    EXPECT_GE(devices[i].channels, 1);
    EXPECT_FALSE(devices[i].name.empty());
    // The flag adds 0 or 1, so the sum counts the devices marked as default.
    defaults += devices[i].is_default;
    if (i > 0) {
      const Device& a = devices[i - 1];
      const Device& b = devices[i];
      // False sorts before true, hence the negations: loopbacks lead, then the default, then the
      // lower index. The strict comparison also rejects a device listed twice.
      EXPECT_LT(std::make_tuple(!a.captures_system_audio(), !a.is_default, a.index),
                std::make_tuple(!b.captures_system_audio(), !b.is_default, b.index));
    }
  }
  // None at all is accepted, since a machine may have no default input.
  EXPECT_LE(defaults, 1);
  EXPECT_EQ(input_devices(), devices) << "a second query must give the same list";
  if (std::getenv("QVLF_PULSE_SINK")) {
    // PortAudio reaches the test's PulseAudio server through ALSA's pulse plugin.
    ASSERT_FALSE(devices.empty());
    EXPECT_EQ(defaults, 1);
    EXPECT_EQ(find_device(devices, "pulse").value().name, "pulse");
  }
}

// Runs only when started by QuietChild below, with stdout and stderr pointed at files.
TEST(InputDevices, DISABLED_QuietChild) {
  const char* out_dir = std::getenv("QVLF_QUIET_DIR");
  // Running disabled tests by hand reaches this point without the variable, and there is then no
  // directory to write to.
  if (!out_dir) GTEST_SKIP() << "helper for ListingPrintsNothing";
  const std::filesystem::path dir(out_dir);
  // Text the test framework has already buffered must leave before the switch, or it would land in
  // the files that the parent expects to be empty.
  std::fflush(stdout);
  std::fflush(stderr);
  // Kept so that the framework's closing report goes to the original outputs and not into the
  // files.
  const int saved_out = dup(1), saved_err = dup(2);
  FILE* out = std::fopen((dir / "stdout").c_str(), "w");
  FILE* err = std::fopen((dir / "stderr").c_str(), "w");
  // Redirecting the descriptors, not just the C streams, also catches libraries that write
  // straight to 1 or 2.
  dup2(fileno(out), 1);
  dup2(fileno(err), 2);
  const std::size_t count = input_devices().size();
  // Anything printed during the listing may still sit in a buffer; flushing before the descriptors
  // are restored sends it to the files, where the parent will see it.
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  std::fclose(out);
  std::fclose(err);
  // Tells the parent that the listing really ran: a skipped test exits with 0 too, and empty
  // output alone would then look like success.
  std::ofstream(dir / "count") << count;
}

// Standard output carries MCP messages in agent mode, and the ALSA and JACK back ends like to talk while the
// library starts. A fresh process, so the start really happens under the redirection.
TEST(InputDevices, ListingPrintsNothing) {
  testing::TempDir dir;
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  env_strings.push_back("QVLF_QUIET_DIR=" + dir.path().string());
  std::vector<char*> env;
  // Pointers are taken only once every string is in place, because a growing vector moves its
  // strings and can leave earlier pointers dangling.
  for (std::string& s : env_strings) env.push_back(s.data());
  // The spawn call finds the end of the array by this null.
  env.push_back(nullptr);
  // A long program name, as the product has: ALSA's jack plugin warns about it straight on stderr.
  std::string exe = (dir / "quiverleaf-meeting-notes-device-listing").string();
  // On Linux /proc/self/exe leads to the running binary, so the link starts the same program under
  // the long name.
  std::filesystem::create_symlink(std::filesystem::read_symlink("/proc/self/exe"), exe);
  std::string filter = "--gtest_filter=InputDevices.DISABLED_QuietChild";
  // The filter alone would select the child test but not run it, as its name starts with
  // DISABLED_.
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Drops the child's test report; its stderr stays inherited, so messages written there outside
  // the redirected stretch remain visible.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, env.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The exit code means something only after a normal exit, so that is tested first; a child
  // killed by a signal fails here.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

  ASSERT_TRUE(std::filesystem::exists(dir / "count")) << "the child did not list the devices";
  EXPECT_EQ(testing::read_file(dir / "stdout"), "");
  EXPECT_EQ(testing::read_file(dir / "stderr"), "");
}

}  // namespace
}  // namespace qvlf
