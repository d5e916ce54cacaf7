#pragma once
// The user's settings. The frame reads them from settings.json (and the key from the credential store) and writes
// them back; the engine and the window take a copy and never write it.
#include <string>

namespace qvlf {

struct Settings {
  std::string appearance = "system";        // the window's look: "system", "light" or "dark"
  std::string input_device{};               // the remembered input's name; empty or unknown: the first input
  bool auto_transcribe = true;              // transcribe and make notes as soon as a recording stops
  std::string model_size = "base";          // speech model size: "tiny", "base", "small" or "medium"
  std::string vocabulary{};                 // names and terms the transcription is biased towards
  std::string notes_backend = "auto";       // who writes the notes: "auto", "ollama", "openrouter" or "off"
  std::string ollama_url = "http://127.0.0.1:11434";  // the Ollama server; changed only by editing the file
  std::string ollama_model = "llama3.1:8b";           // the Ollama model that writes the notes
  std::string openrouter_api_key{};                   // the user's own key; lives in the credential store
  // Whether openrouter_api_key is the stored key: false when the credential store did not answer at start (locked,
  // its prompt dismissed, not up yet), and then saving leaves the stored key alone until the key field is edited.
  bool openrouter_key_known = true;
  std::string openrouter_model = "anthropic/claude-haiku-4.5";  // changed only by editing the file

  bool operator==(const Settings&) const = default;
};

}  // namespace qvlf
