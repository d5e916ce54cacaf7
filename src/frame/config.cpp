#include "frame/config.h"

#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "base/atomic_file.h"
#include "base/unicode.h"
#include "frame/credential_store.h"

namespace qvlf {
namespace {

constexpr const char* KEY_NAME = "openrouter_api_key";

// A failure whose text may be shown: it never carries the file's content.
struct LoadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void take_text(const Json& object, const char* key, std::string& field) {
  const auto found = object.find(key);
  if (found != object.end() && found->is_string()) field = found->get<std::string>();
}

// A switch as the window always read it: a missing key keeps the default; false, null, zero and "" are off.
void take_switch(const Json& object, const char* key, bool& field) {
  const auto found = object.find(key);
  if (found == object.end()) return;
  const Json& v = *found;
  if (v.is_null()) field = false;
  else if (v.is_boolean()) field = v.get<bool>();
  else if (v.is_number()) field = v.get<double>() != 0.0;
  else if (v.is_string()) field = !v.get_ref<const std::string&>().empty();
  else field = true;
}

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

// The key an older version kept in the file, if the file holds one.
std::optional<std::string> key_in_file(const Json& object) {
  if (!object.is_object()) return {};
  const auto found = object.find(KEY_NAME);
  if (found == object.end() || !found->is_string() || found->get_ref<const std::string&>().empty()) return {};
  return found->get<std::string>();
}

// Whether the settings file holds `key` where an older version wrote it.
bool file_holds_key(const Home& home, const std::string& key) {
  if (key.empty()) return false;
  std::error_code ec;
  if (!std::filesystem::exists(home.locations.settings_path, ec)) return false;
  try {
    return key_in_file(parse_settings_file(home.locations.settings_path)) == key;
  } catch (const std::exception&) {
    return false;
  }
}

// Once the store holds the key, the file is rewritten without it, everything else as it was.
void drop_key_from_file(const Home& home, Json file) {
  try {
    file.erase(KEY_NAME);
    replace_file(home.locations.settings_path, dumps(file, {.indent = 2}));
  } catch (const std::exception& e) {
    *home.diagnostics << "[Config] Could not take the OpenRouter key out of "
                      << home.locations.settings_path.filename().string() << ": " << e.what() << std::endl;
  }
}

}  // namespace

Json _settings_json(const Settings& s) {
  Json c = Json::object();
  c["appearance"] = s.appearance;
  c["input_device"] = s.input_device;
  c["auto_transcribe"] = s.auto_transcribe;
  c["model_size"] = s.model_size;
  c["vocabulary"] = s.vocabulary;
  c["notes_backend"] = s.notes_backend;
  c["ollama_url"] = s.ollama_url;
  c["ollama_model"] = s.ollama_model;
  c[KEY_NAME] = s.openrouter_api_key;
  c["openrouter_model"] = s.openrouter_model;
  return c;
}

Settings _settings_from(const Json& object) {
  Settings s;
  if (!object.is_object()) return s;
  take_text(object, "appearance", s.appearance);
  take_text(object, "input_device", s.input_device);
  take_switch(object, "auto_transcribe", s.auto_transcribe);
  take_text(object, "model_size", s.model_size);
  take_text(object, "vocabulary", s.vocabulary);
  take_text(object, "notes_backend", s.notes_backend);
  take_text(object, "ollama_url", s.ollama_url);
  take_text(object, "ollama_model", s.ollama_model);
  take_text(object, KEY_NAME, s.openrouter_api_key);
  take_text(object, "openrouter_model", s.openrouter_model);
  return s;
}

Settings load_config(const Home& home) {
  Settings settings;
  const auto& path = home.locations.settings_path;
  Json file;
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    try {
      file = parse_settings_file(path);
      settings = _settings_from(file);
    } catch (const LoadError& e) {
      *home.diagnostics << "[Config] Load failed: " << e.what() << std::endl;
    } catch (const std::exception&) {
      *home.diagnostics << "[Config] Load failed: " << path.filename().string() << " cannot be read." << std::endl;
    }
  }
  if (!home.credentials) return settings;
  const std::optional<std::string> old_key = key_in_file(file);
  const CredentialStore::Lookup stored = home.credentials->lookup(KEY_NAME);
  switch (stored.found) {
    case CredentialStore::Found::secret:
      settings.openrouter_api_key = stored.secret;
      // The store's key is the one in use; a copy an older version left in the file is stale.
      if (old_key) drop_key_from_file(home, file);
      break;
    case CredentialStore::Found::nothing:
      // An older version's key moves to the store, and leaves the file only once the store really holds it.
      if (old_key && home.credentials->keep(KEY_NAME, *old_key) == CredentialStore::Kept::lasting)
        drop_key_from_file(home, file);
      break;
    case CredentialStore::Found::no_answer:
      // The file's key, if any, is used and left where it is; without one the key is unknown, not empty.
      if (!old_key) settings.openrouter_key_known = false;
      break;
  }
  return settings;
}

void save_config(const Home& home, const Settings& settings) {
  try {
    ensure_dirs(home.locations);
    auto kept = CredentialStore::Kept::refused;
    // A key that was never read is left as the store holds it.
    if (home.credentials && settings.openrouter_key_known)
      kept = home.credentials->keep(KEY_NAME, settings.openrouter_api_key);
    Json file = _settings_json(settings);
    // A key an older version left in the file stays there, unchanged, until the store can hold it for good.
    if (kept == CredentialStore::Kept::lasting || !file_holds_key(home, settings.openrouter_api_key))
      file.erase(KEY_NAME);
    // Through a link the linked file is written, and an existing file keeps its mode.
    replace_file(home.locations.settings_path, dumps(file, {.indent = 2}));
  } catch (const std::exception& e) {
    *home.diagnostics << "[Config] Save failed: " << e.what() << std::endl;
  }
}

}  // namespace qvlf
