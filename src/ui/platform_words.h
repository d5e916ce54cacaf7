#pragma once
// The window's sentences that speak of the computer itself: the macOS build names the Mac and its privacy rules,
// the other builds say the same of this computer and its sound server. Chosen once, when the program is built.
#include <string_view>

namespace qvlf::words {

#ifdef __APPLE__
inline constexpr std::string_view RECORDING = "Recording. Everything stays on this Mac.";
inline constexpr std::string_view DELETE_REMOVES_ALL =
    "The recording, the transcript and the notes are all removed from this Mac. ";
inline constexpr std::string_view OLLAMA_HELP = "Write the notes with Ollama on this Mac. Nothing leaves it.";
inline constexpr std::string_view AUTO_HELP =
    "Use a local model if one is running. If none is and an OpenRouter key is entered, OpenRouter writes the notes, "
    "off this Mac. Otherwise the notes quote the transcript.";
inline constexpr std::string_view OPENROUTER_HELP =
    "Write the notes with OpenRouter. This sends your transcript off this Mac.";
inline constexpr std::string_view OPENROUTER_KEY_LABEL = "OpenRouter key (leaves this Mac)";
inline constexpr std::string_view INPUTS_NOTE =
    "macOS only offers this app the microphone. To capture the other side of a video call, record through "
    "a loopback or aggregate input and it appears in this list marked as both sides.";
#else
inline constexpr std::string_view RECORDING = "Recording. Everything stays on this computer.";
inline constexpr std::string_view DELETE_REMOVES_ALL =
    "The recording, the transcript and the notes are all removed from this computer. ";
inline constexpr std::string_view OLLAMA_HELP = "Write the notes with Ollama on this computer. Nothing leaves it.";
inline constexpr std::string_view AUTO_HELP =
    "Use a local model if one is running. If none is and an OpenRouter key is entered, OpenRouter writes the notes, "
    "off this computer. Otherwise the notes quote the transcript.";
inline constexpr std::string_view OPENROUTER_HELP =
    "Write the notes with OpenRouter. This sends your transcript off this computer.";
inline constexpr std::string_view OPENROUTER_KEY_LABEL = "OpenRouter key (leaves this computer)";
inline constexpr std::string_view INPUTS_NOTE =
    "Microphone and computer sound records both sides of a call: your microphone and what this computer plays. "
    "A microphone alone hears only the room; a monitor hears only the computer's sound.";
#endif

// The input (a headset, the sound server) went away while recording; what came before it is kept.
inline constexpr std::string_view INPUT_GONE = "The input went away, so the recording stopped. It was saved.";

}  // namespace qvlf::words
