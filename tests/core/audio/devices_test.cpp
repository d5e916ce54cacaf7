/*
 * Checks how audio inputs are classified, labelled, ordered, looked up and watched. The early
 * tests feed hand-built devices, raw library entries or sound server snapshots through the sorting
 * and lookup code, so they need no audio hardware. The later ones query the machine itself, and
 * some add and remove a source through pactl when the environment names a test server. Two tests
 * point PULSE_SERVER at a socket nobody serves to force the fallback list, and put the variable
 * back before they end. The last pair works as parent and child: the parent starts this same
 * binary again, and the child lists devices with its output sent to files the parent then reads.
 */
#include "core/audio/devices.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/audio/pulse/sound_server.h"
#include "support/temp_dir.h"

// POSIX leaves this declaration to the program. ListingPrintsNothing copies it to build the
// child's environment.
extern char** environ;

namespace qvlf {
namespace {

// These texts are spelled out here, so a change of wording in capture_warning fails the tests
// until both are changed together.
const char* const ROOM_WARNING = "This records the room. On a video call with headphones on, only your side is captured.";
const char* const NO_INPUT_WARNING =
    "No microphone found. Check that one is connected and that the sound server is running.";
const char* const MONITOR_WARNING = "This records only the computer's sound, not your microphone.";

// Leaves source, monitor_source and is_monitor at their defaults, so whatever such a device is
// taken to hear follows from its name alone.
Device device_named(std::string name, int index = 0, bool is_default = false) {
  return Device{index, std::move(name), 2, is_default};
}

TEST(Device, NamesAreRecognisedAsLoopbackInputsBySubstringInAnyCase) {
  struct Case { const char* name; bool both_sides; };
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Device device = device_named(c.name);
    EXPECT_EQ(device.captures_system_audio(), c.both_sides);
    EXPECT_EQ(device.label(), std::string(c.name) + (c.both_sides ? " (both sides of a call)" : " (this room only)"));
    EXPECT_EQ(capture_warning(device), c.both_sides ? "" : ROOM_WARNING);
  }
}

// Being a monitor outranks the name: "Monitor of Loopback" contains a loopback hint and still
// hears just the computer. Without the monitor flag, a server source falls back to the same name
// hints as a library device, as "Loopback Analog Stereo" shows. The combined input has both a
// source and a monitor_source, and its index of -1 matches no entry of a device list.
TEST(Device, SoundServerInputsAreLabelledByWhatTheyHear) {
  struct Case {
    const char* what;
    Device device;
    Hearing hearing;
    const char* label;
    const char* warning;
  };
  const Case cases[] = {
      {"the combined input",
       {.index = -1, .name = "Microphone and computer sound", .source = "mic", .monitor_source = "out.monitor"},
       Hearing::both_sides, "Microphone and computer sound (both sides of a call)", ""},
      {"a monitor",
       {.index = 3, .name = "Monitor of Built-in Audio Analog Stereo", .source = "out.monitor", .is_monitor = true},
       Hearing::computer_sound, "Monitor of Built-in Audio Analog Stereo (computer sound only)", MONITOR_WARNING},
      {"a microphone", {.index = 4, .name = "Built-in Audio Analog Stereo", .source = "alsa_input.pci"},
       Hearing::room, "Built-in Audio Analog Stereo (this room only)", ROOM_WARNING},
      {"a monitor of a loopback device is still only the computer's sound",
       {.index = 5, .name = "Monitor of Loopback", .source = "loop.monitor", .is_monitor = true},
       Hearing::computer_sound, "Monitor of Loopback (computer sound only)", MONITOR_WARNING},
      {"a source named like a loopback device", {.index = 6, .name = "Loopback Analog Stereo", .source = "loop"},
       Hearing::both_sides, "Loopback Analog Stereo (both sides of a call)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.device.hearing(), c.hearing);
    // A monitor does capture the computer's sound, yet this must be false for it: true is kept for
    // inputs that hear both sides.
    EXPECT_EQ(c.device.captures_system_audio(), c.hearing == Hearing::both_sides);
    EXPECT_EQ(c.device.label(), c.label);
    EXPECT_EQ(capture_warning(c.device), c.warning);
  }
}

// Builds a two-channel source. The name is the identifier that defaults and sinks refer to, while
// the description is what ends up in the label.
ServerSource server_source(std::uint32_t index, std::string name, std::string description, bool monitor = false) {
  return ServerSource{index, std::move(name), std::move(description), 2, monitor};
}

// Each server is given as sources, sinks, default source name, default sink name. The expected
// order is the combined input, then the default source, then the rest by index: with sources 0, 1,
// 2 and 7 and 7 as the default, the labels run combined, 7, 0, 1, 2.
TEST(InputsFromServer, ListsEverySourceByItsDescriptionWithTheCombinedInputFirst) {
  struct Case {
    const char* what;
    ServerInputs server;
    std::vector<std::string> want;  // labels, best first
    const char* mixed;              // the combined input's sources, "mic+monitor"; "" when there is none
  };
  const ServerSink speakers{"alsa_output.pci", "alsa_output.pci.monitor"};
  const ServerSink hdmi{"alsa_output.hdmi", "alsa_output.hdmi.monitor"};
  const ServerSource built_in = server_source(1, "alsa_input.pci", "Built-in Audio Analog Stereo");
  // The blanks around this description are deliberate: the expected labels hold it trimmed.
  const ServerSource headset = server_source(7, "bluez_source.headset", "  Headset Microphone ");
  const ServerSource speakers_monitor =
      server_source(0, "alsa_output.pci.monitor", "Monitor of Built-in Audio Analog Stereo", true);
  const ServerSource hdmi_monitor = server_source(2, "alsa_output.hdmi.monitor", "Monitor of HDMI", true);
  // When the default source is a monitor, the microphone mixed is the first in the server's own
  // order, not the lowest index. In that case the headset (7) precedes the built-in one (1) in the
  // input, so the headset is mixed, although the labels put the built-in one first.
  const Case cases[] = {
      {"a laptop: microphone and speakers",
       {{speakers_monitor, built_in}, {speakers}, "alsa_input.pci", "alsa_output.pci"},
       {"Microphone and computer sound (both sides of a call)", "Built-in Audio Analog Stereo (this room only)",
        "Monitor of Built-in Audio Analog Stereo (computer sound only)"},
       "alsa_input.pci+alsa_output.pci.monitor"},
      {"the default microphone and the default output's monitor are the ones mixed",
       {{speakers_monitor, built_in, hdmi_monitor, headset}, {speakers, hdmi}, "bluez_source.headset",
        "alsa_output.hdmi"},
       {"Microphone and computer sound (both sides of a call)", "Headset Microphone (this room only)",
        "Monitor of Built-in Audio Analog Stereo (computer sound only)",
        "Built-in Audio Analog Stereo (this room only)", "Monitor of HDMI (computer sound only)"},
       "bluez_source.headset+alsa_output.hdmi.monitor"},
      {"a monitor as the default source: the first microphone is mixed",
       {{speakers_monitor, headset, built_in}, {speakers}, "alsa_output.pci.monitor", "alsa_output.pci"},
       {"Microphone and computer sound (both sides of a call)",
        "Monitor of Built-in Audio Analog Stereo (computer sound only)",
        "Built-in Audio Analog Stereo (this room only)", "Headset Microphone (this room only)"},
       "bluez_source.headset+alsa_output.pci.monitor"},
      {"no default output named: the first output",
       {{built_in, speakers_monitor}, {speakers}, "", ""},
       {"Microphone and computer sound (both sides of a call)",
        "Monitor of Built-in Audio Analog Stereo (computer sound only)", "Built-in Audio Analog Stereo (this room only)"},
       "alsa_input.pci+alsa_output.pci.monitor"},
      {"no microphone: no combined input", {{speakers_monitor}, {speakers}, "alsa_output.pci.monitor", ""},
       {"Monitor of Built-in Audio Analog Stereo (computer sound only)"}, ""},
      {"no output: no combined input", {{built_in}, {}, "alsa_input.pci", ""},
       {"Built-in Audio Analog Stereo (this room only)"}, ""},
      {"a source without a description goes by its name",
       {{server_source(4, "virtual_mic", "")}, {}, "", ""}, {"virtual_mic (this room only)"}, ""},
      {"nothing at all", {}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<Device> devices = _inputs_from_server(c.server);
    std::vector<std::string> labels;
    for (const Device& d : devices) labels.push_back(d.label());
    EXPECT_EQ(labels, c.want);
    // An empty name asks for the first device listed, which is the combined input whenever there
    // is one.
    const std::optional<Device> first = find_device(devices, "");
    if (*c.mixed) {
      ASSERT_TRUE(first.has_value());
      EXPECT_EQ(first->source + "+" + first->monitor_source, c.mixed);
      EXPECT_EQ(first->name, "Microphone and computer sound");
      EXPECT_EQ(find_device(devices, "Microphone and computer sound"), first) << "remembered by its name";
    } else {
      // Without both a microphone and an output there is nothing to mix, so a monitor_source on
      // any device would mean a combined input had slipped in.
      for (const Device& d : devices) EXPECT_TRUE(d.monitor_source.empty());
    }
    for (const Device& d : devices) {
      EXPECT_FALSE(d.source.empty()) << "every server input is recorded by its source";
      // The combined input is not marked default even when its microphone is. In the laptop case
      // its source equals the default source, but its monitor_source is set, so the flag belongs
      // to the plain microphone entry.
      EXPECT_EQ(d.is_default, !d.source.empty() && d.monitor_source.empty() && d.source == c.server.default_source);
    }
  }
}

TEST(Device, NamesAreLowerCasedByUnicodeRules) {
  // Upper-case letters beyond ASCII must lower-case too, or a hint never matches a name written in capitals.
  EXPECT_TRUE(device_named("ÉCRAN AGGREGATE").captures_system_audio());
  EXPECT_FALSE(device_named("Micro intégré").captures_system_audio());
}

TEST(CaptureWarning, NoInputAsksForPermission) { EXPECT_EQ(capture_warning(std::nullopt), NO_INPUT_WARNING); }

// Gives the names in list order, so one comparison checks both which devices are present and how
// they are sorted. The overload further down answers whether a single name is present.
std::vector<std::string> names(const std::vector<Device>& devices) {
  std::vector<std::string> out;
  for (const Device& d : devices) out.push_back(d.name);
  return out;
}

// default_index is a position in the raw list, counted before output-only entries are dropped. In
// the first case it is 2, so "Mic B" is the default: the loopbacks at 1 and 3 come first, then
// "Mic B", then "Mic A" at 0. A default of -1 or one past the end, such as 7 with two devices,
// marks no device and leaves plain index order within each group.
TEST(InputDevicesFrom, ListsInputsTrimmedAndBestFirst) {
  struct Case {
    const char* name;
    std::vector<_RawDevice> raw;
    int default_index;
    std::vector<std::string> want;
  };
  // Zero or negative channel counts both mean no input. Trimming covers Unicode blanks too, here a
  // no-break space and an em space. A missing name is replaced using the raw position, so the
  // nameless entry after "Speakers" becomes "Input 1" rather than "Input 0".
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

// The index must stay the raw position after filtering and sorting. "Speakers" at 0 is dropped and
// "BlackHole" moves to the front, yet it keeps 2 and "Mic" keeps 1.
TEST(InputDevicesFrom, KeepsIndexChannelsAndDefaultOfEachDevice) {
  const std::vector<Device> devices = _input_devices_from({{"Speakers", 0}, {" Mic ", 2}, {"BlackHole", 16}}, 1);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0], (Device{2, "BlackHole", 16, false}));
  EXPECT_EQ(devices[1], (Device{1, "Mic", 2, true}));
  EXPECT_EQ(devices[1].label(), "Mic (this room only)");
}

// The fallback is the first entry, not the default one: "Headset" is unknown and gives index 3,
// although the default here is "Mic" at 1. The match is exact, so a different case or a leading
// blank falls back as well.
TEST(FindDevice, ResolvesTheRememberedNameOrFallsBackToTheBest) {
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
  // An empty list is the one case tested that gives no device, whether or not a name was
  // remembered.
  EXPECT_FALSE(find_device({}, "Mic").has_value());
  EXPECT_FALSE(find_device({}, "").has_value());
}

// Checks the ordering rules on a list whose contents can't be known beforehand, by comparing
// neighbours. An empty list passes.
void expect_best_first(const std::vector<Device>& devices) {
  int defaults = 0;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    SCOPED_TRACE(devices[i].name);
    EXPECT_GE(devices[i].channels, 1);
    EXPECT_FALSE(devices[i].name.empty());
    defaults += devices[i].is_default;
    if (i > 0) {
      const Device& a = devices[i - 1];
      const Device& b = devices[i];
      // The flags are negated because false sorts before true, which puts both-sides inputs first
      // and the default first within its group. A default loopback at 2 has the key (false, false,
      // 2) and precedes another at 0 with (false, true, 0). The comparison is strict, so two
      // neighbours with the same flags and the same index fail.
      EXPECT_LT(std::make_tuple(!a.captures_system_audio(), !a.is_default, a.index),
                std::make_tuple(!b.captures_system_audio(), !b.is_default, b.index));
    }
  }
  // No default at all is allowed, since a machine may name none.
  EXPECT_LE(defaults, 1);
}

// Against the real audio stack: whatever the machine offers, the list keeps its promises.
TEST(InputDevices, ReadsTheSoundServerOrTheAudioLibrary) {
  const std::vector<Device> devices = input_devices();
  expect_best_first(devices);
  // Holds as long as no device is plugged in or out between the two queries.
  EXPECT_EQ(input_devices(), devices) << "a second query must give the same list";
  if (std::getenv("QVLF_PULSE_MIC")) {
    // The test server's speakers and microphone, by their descriptions, and the two mixed first.
    std::vector<std::string> labels;
    for (const Device& d : devices) labels.push_back(d.label());
    EXPECT_EQ(labels, (std::vector<std::string>{"Microphone and computer sound (both sides of a call)",
                                                "QvlfMicrophone (this room only)",
                                                "Monitor of QvlfNull (computer sound only)"}));
    ASSERT_FALSE(devices.empty());
    EXPECT_EQ(devices[0].source, std::getenv("QVLF_PULSE_MIC"));
    // QVLF_PULSE_SINK has to be set whenever QVLF_PULSE_MIC is, because a std::string can't be
    // built from a null pointer.
    EXPECT_EQ(devices[0].monitor_source, std::string(std::getenv("QVLF_PULSE_SINK")) + ".monitor");
    EXPECT_TRUE(find_device(devices, "QvlfMicrophone").value().is_default);
  }
}

// Runs a shell command and gives its standard output without the trailing line break.
std::string run(const std::string& command) {
  std::string out;
  // A shell that can't be started gives an empty string, and the command's exit status is not
  // passed on. Callers therefore take empty output as failure.
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    pclose(pipe);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Makes a fresh query on each call, so two calls around a change see the state before and after
// it.
bool lists(const std::string& name) {
  for (const Device& d : input_devices()) {
    if (d.name == name) return true;
  }
  return false;
}

TEST(InputDevices, ASourceAddedWhileRunningIsListedAndOneRemovedIsNot) {
  if (!std::getenv("QVLF_PULSE_MIC")) GTEST_SKIP() << "no test sound server (run under scripts/with_services.sh)";
  // A source left over from an earlier run would make the check after loading pass for the wrong
  // reason.
  ASSERT_FALSE(lists("QvlfHeadset"));
  // pactl prints the number of the module it loaded, which is what the unload below needs. The new
  // source is a remap of the null sink's monitor, so no hardware is involved.
  const std::string module = run(
      "pactl load-module module-remap-source source_name=qvlf_devices_headset master=qvlf_null.monitor "
      "source_properties=device.description=QvlfHeadset");
  ASSERT_FALSE(module.empty()) << "pactl could not add the source";
  // An EXPECT rather than an ASSERT: returning here would leave the module loaded in the server
  // for the tests that follow.
  EXPECT_TRUE(lists("QvlfHeadset")) << "a source plugged in after start must be listed without a restart";
  ASSERT_EQ(std::system(("pactl unload-module " + module).c_str()), 0);
  EXPECT_FALSE(lists("QvlfHeadset"));
}

// Lists heard from an InputWatch, in order, waited for from the test's thread.
class Heard {
 public:
  // The returned function holds a pointer to this object, so the object must outlive whatever
  // calls it.
  InputWatch::Listener listener() {
    return [this](const std::vector<Device>& inputs) {
      {
        std::lock_guard lock(_lock);
        _lists.push_back(inputs);
      }
      // Signalled after the inner block has released the lock, so a woken waiter need not block on
      // it again.
      _changed.notify_all();
    };
  }
  // Waits (generously: the machine may be loaded) until the latest list satisfies `want`.
  template <class Want>
  bool wait_for(Want want) {
    std::unique_lock lock(_lock);
    // Looks at the latest list alone, so lists in between may be missed and a condition that
    // already holds returns at once. On a timeout the result is the condition's value at that
    // moment, normally false.
    return _changed.wait_for(lock, std::chrono::seconds(30), [&] { return !_lists.empty() && want(_lists.back()); });
  }

 private:
  std::mutex _lock;
  std::condition_variable _changed;
  std::vector<std::vector<Device>> _lists;
};

bool names(const std::vector<Device>& devices, const std::string& name) {
  return std::any_of(devices.begin(), devices.end(), [&](const Device& d) { return d.name == name; });
}

TEST(InputWatch, ListsWhatAQueryListsAndFollowsASourcePluggedInAndOut) {
  if (!std::getenv("QVLF_PULSE_MIC")) GTEST_SKIP() << "no test sound server (run under scripts/with_services.sh)";
  // Declared before the watch, so it is destroyed after it and the listener's pointer stays valid
  // for the watch's whole life.
  Heard heard;
  InputWatch watch(heard.listener());
  // The watch must already have its list when first asked, without waiting for a change.
  EXPECT_EQ(watch.inputs(), input_devices());
  const std::string module = run(
      "pactl load-module module-remap-source source_name=qvlf_watched_headset master=qvlf_null.monitor "
      "source_properties=device.description=QvlfWatchedHeadset");
  ASSERT_FALSE(module.empty()) << "pactl could not add the source";
  // The result is kept and asserted only after the unload, so a failure here doesn't leave the
  // module behind.
  const bool plugged = heard.wait_for([](const auto& list) { return names(list, "QvlfWatchedHeadset"); });
  EXPECT_TRUE(names(watch.inputs(), "QvlfWatchedHeadset"));
  ASSERT_EQ(std::system(("pactl unload-module " + module).c_str()), 0);
  // Needed before the next wait: if the source had never been heard, the latest list would already
  // lack it and waiting for its absence would succeed at once.
  ASSERT_TRUE(plugged) << "the source plugged in was not heard";
  EXPECT_TRUE(heard.wait_for([](const auto& list) { return !names(list, "QvlfWatchedHeadset"); }))
      << "the source unplugged was not heard";
  // The watch's own list has to agree with the one it last handed to the listener.
  EXPECT_FALSE(names(watch.inputs(), "QvlfWatchedHeadset"));
  expect_best_first(watch.inputs());
}

TEST(InputWatch, WithoutASoundServerListsTheAudioLibrarysInputs) {
  testing::TempDir dir;
  const char* saved = std::getenv("PULSE_SERVER");
  // Copied because the pointer from getenv may stop being valid once setenv changes the variable.
  const std::string saved_value = saved ? saved : "";
  // The directory is new and empty, so nothing listens at this socket path and connecting fails.
  setenv("PULSE_SERVER", ("unix:" + (dir / "no-server").string()).c_str(), 1);
  std::vector<Device> watched;
  {
    // The inner block ends the watch before PULSE_SERVER is restored, so it exists only while no
    // server can be reached.
    InputWatch watch;
    watched = watch.inputs();
  }
  // An unset variable is removed again rather than set to an empty string, so later tests find the
  // environment as it was.
  if (saved) setenv("PULSE_SERVER", saved_value.c_str(), 1); else unsetenv("PULSE_SERVER");
  EXPECT_EQ(watched, portaudio_input_devices());
}

// With no server to answer, the list is PortAudio's, as it always was.
TEST(InputDevices, WithoutASoundServerFallsBackToTheAudioLibrary) {
  testing::TempDir dir;
  const char* saved = std::getenv("PULSE_SERVER");
  const std::string saved_value = saved ? saved : "";
  setenv("PULSE_SERVER", ("unix:" + (dir / "no-server").string()).c_str(), 1);
  // An EXPECT, because returning early would skip the restore below and cut later tests off from
  // the sound server.
  EXPECT_FALSE(query_sound_server().has_value());
  const std::vector<Device> devices = input_devices();
  if (saved) setenv("PULSE_SERVER", saved_value.c_str(), 1); else unsetenv("PULSE_SERVER");
  expect_best_first(devices);
  // An empty source and a non-negative index tell a library input from a server one: server inputs
  // carry a source, and the combined input has index -1.
  for (const Device& d : devices) {
    EXPECT_TRUE(d.source.empty()) << d.name << " is not a PortAudio input";
    EXPECT_GE(d.index, 0);
  }
  EXPECT_EQ(devices, portaudio_input_devices());
}

// Runs only when started by QuietChild below, with stdout and stderr pointed at files.
TEST(InputDevices, DISABLED_QuietChild) {
  const char* out_dir = std::getenv("QVLF_QUIET_DIR");
  if (!out_dir) GTEST_SKIP() << "helper for ListingPrintsNothing";
  const std::filesystem::path dir(out_dir);
  // Whatever GoogleTest has buffered so far must go to the real output now, or it would land in
  // the files and look like noise from the listing.
  std::fflush(stdout);
  std::fflush(stderr);
  const int saved_out = dup(1), saved_err = dup(2);
  FILE* out = std::fopen((dir / "stdout").c_str(), "w");
  FILE* err = std::fopen((dir / "stderr").c_str(), "w");
  // Redirecting the descriptors, not just the C++ streams, also catches libraries that write
  // straight to 1 or 2.
  dup2(fileno(out), 1);
  dup2(fileno(err), 2);
  const std::size_t count = input_devices().size();
  // Flushed again before the descriptors are put back, so text still buffered by the listing ends
  // up in the files where the parent can see it.
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  std::fclose(out);
  std::fclose(err);
  // Written last, as a sign that the listing returned. The parent checks that the file exists and
  // doesn't read the number.
  std::ofstream(dir / "count") << count;
}

// Standard output carries MCP messages in agent mode, and the ALSA and JACK back ends like to talk while the
// library starts. A fresh process, so the start really happens under the redirection.
TEST(InputDevices, ListingPrintsNothing) {
  testing::TempDir dir;
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  // Must be added before the pointers below are taken, since growing the vector can move the
  // strings they point into.
  env_strings.push_back("QVLF_QUIET_DIR=" + dir.path().string());
  std::vector<char*> env;
  for (std::string& s : env_strings) env.push_back(s.data());
  // posix_spawn finds the end of the environment, as of argv, by a null pointer.
  env.push_back(nullptr);
  // A long program name, as the product has: ALSA's jack plugin warns about it straight on stderr.
  std::string exe = (dir / "quiverleaf-meeting-notes-device-listing").string();
  // On Linux /proc/self/exe links to the running test binary, so the child is this same program
  // under another name.
  std::filesystem::create_symlink(std::filesystem::read_symlink("/proc/self/exe"), exe);
  std::string filter = "--gtest_filter=InputDevices.DISABLED_QuietChild";
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Hides the child's own GoogleTest report. The listing is unaffected, because the child points
  // descriptor 1 at a file around it.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawn returns an error number directly, with 0 for success.
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, env.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The exit code has meaning only if the child exited by itself, so a death by signal is ruled
  // out first.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

  // A skipped test or a filter that matches nothing also exits with 0, so the exit status alone
  // doesn't prove that the devices were listed.
  ASSERT_TRUE(std::filesystem::exists(dir / "count")) << "the child did not list the devices";
  EXPECT_EQ(testing::read_file(dir / "stdout"), "");
  EXPECT_EQ(testing::read_file(dir / "stderr"), "");
}

}  // namespace
}  // namespace qvlf
