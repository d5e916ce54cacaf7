#include "frame/config.h"

#include <fstream>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "base/atomic_file.h"
#include "frame/credential_store.h"
#include "base/unicode.h"

namespace qvlf {
namespace {

constexpr const char* KEY_NAME = "openrouter_api_key";

std::ostream& diagnostics(const Home& home) { return *home.diagnostics; }

// A failure whose text may be shown: it never carries the file's content.
struct LoadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

Json parse_settings_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw LoadError("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  const std::string text = s.str();
  const std::string name = path.filename().string();
  if (!unicode::is_valid(text)) throw LoadError(name + " is not UTF-8 text");
  Json parsed;
  try {
    parsed = parse_json(text);
  } catch (const Json::exception& e) {
    // The parser's own message quotes what it was reading, which can be the OpenRouter key.
    const auto* parse = dynamic_cast<const Json::parse_error*>(&e);
    throw LoadError(name + " is not valid JSON" + (parse ? " (byte " + std::to_string(parse->byte) + ")" : "") + ".");
  }
  if (!parsed.is_object()) throw LoadError(name + " does not hold a JSON object");
  return parsed;
}

}  // namespace

Json DEFAULT_CONFIG() {
  Json c = Json::object();
  c["appearance"] = "system";
  c["input_device"] = "";
  c["auto_transcribe"] = true;
  c["model_size"] = "base";
  c["vocabulary"] = "";
  c["notes_backend"] = "auto";
  c["ollama_url"] = "http://127.0.0.1:11434";
  c["ollama_model"] = "llama3.1:8b";
  c["openrouter_api_key"] = "";
  c["openrouter_model"] = "anthropic/claude-haiku-4.5";
  return c;
}

Json load_config(const Home& home) {
  Json config = DEFAULT_CONFIG();
  const auto& path = home.locations.settings_path;
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    try {
      const Json parsed = parse_settings_file(path);
      for (auto it = config.begin(); it != config.end(); ++it) {
        const auto found = parsed.find(it.key());
        if (found != parsed.end()) it.value() = *found;
      }
    } catch (const LoadError& e) {
      config = DEFAULT_CONFIG();
      diagnostics(home) << "[Config] Load failed: " << e.what() << std::endl;
    } catch (const std::exception&) {
      config = DEFAULT_CONFIG();
      diagnostics(home) << "[Config] Load failed: " << path.filename().string() << " cannot be read." << std::endl;
    }
  }
  if (home.credentials) {
    if (auto key = home.credentials->read(KEY_NAME)) config[KEY_NAME] = *key;
  }
  return config;
}

void save_config(const Home& home, const Json& config) {
  try {
    ensure_dirs(home.locations);
    if (home.credentials) {
      const auto it = config.find(KEY_NAME);
      const std::string key = (it != config.end() && it->is_string()) ? it->get<std::string>() : std::string();
      home.credentials->write(KEY_NAME, key);
    }
    Json file = Json::object();
    for (auto it = config.begin(); it != config.end(); ++it)
      if (it.key() != KEY_NAME) file[it.key()] = it.value();
    // Through a link the linked file is written, and an existing file keeps its mode.
    replace_file(home.locations.settings_path, dumps(file, {.indent = 2}));
  } catch (const std::exception& e) {
    diagnostics(home) << "[Config] Save failed: " << e.what() << std::endl;
  }
}

}  // namespace qvlf
