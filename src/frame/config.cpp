#include "frame/config.h"

#include <unistd.h>

#include <fstream>
#include <ostream>
#include <sstream>
#include <system_error>

#include "frame/credential_store.h"
#include "base/unicode.h"

namespace qvlf {
namespace {

constexpr const char* KEY_NAME = "openrouter_api_key";

std::ostream& diagnostics(const Home& home) { return *home.diagnostics; }

// Replaces the file in one step, so a crash or a full disk never leaves half a settings file behind.
void write_atomically(const std::filesystem::path& path, const std::string& text) {
  const auto temp = path.parent_path() / (path.filename().string() + ".tmp");
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + temp.string());
    out << text;
    out.flush();
    if (!out) {
      std::error_code ec;
      std::filesystem::remove(temp, ec);
      throw std::runtime_error("cannot write " + temp.string());
    }
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    throw std::runtime_error("cannot replace " + path.string());
  }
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
      std::ifstream in(path, std::ios::binary);
      if (!in) throw std::runtime_error("cannot read " + path.string());
      std::ostringstream s;
      s << in.rdbuf();
      const std::string text = s.str();
      if (!unicode::is_valid(text)) throw std::runtime_error(path.filename().string() + " is not UTF-8 text");
      const Json parsed = parse_json(text);
      if (!parsed.is_object())
        throw std::runtime_error(path.filename().string() + " does not hold a JSON object");
      for (auto it = config.begin(); it != config.end(); ++it) {
        const auto found = parsed.find(it.key());
        if (found != parsed.end()) it.value() = *found;
      }
    } catch (const std::exception& e) {
      config = DEFAULT_CONFIG();
      diagnostics(home) << "[Config] Load failed: " << e.what() << std::endl;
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
    write_atomically(home.locations.settings_path, dumps(file, {.indent = 2}));
  } catch (const std::exception& e) {
    diagnostics(home) << "[Config] Save failed: " << e.what() << std::endl;
  }
}

}  // namespace qvlf
