#pragma once
// The settings: a JSON object with ten fixed keys, read from settings.json, the OpenRouter key from the
// credential store.
#include "frame/paths.h"
#include "base/json.h"

namespace qvlf {

// The ten keys, their order and their defaults.
Json DEFAULT_CONFIG();

// A new settings map; never fails ("[Config] Load failed: {e}" on home.diagnostics for a bad file).
Json load_config(const Home& home);
// Writes the map (without the OpenRouter key, which goes to the credential store); never fails
// ("[Config] Save failed: {e}" on home.diagnostics).
void save_config(const Home& home, const Json& config);

}  // namespace qvlf
