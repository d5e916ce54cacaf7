#pragma once
// The settings: read from settings.json, the OpenRouter key from the credential store, and written back the same
// way.
#include "base/json.h"
#include "base/settings.h"
#include "frame/paths.h"

namespace qvlf {

// The settings as they stand; never fails. A file that cannot be read or parsed gives the defaults and one
// "[Config] Load failed: {why}" line on home.diagnostics; the line says where a file stops being JSON but never
// quotes the file, which may hold a key.
// The key comes from the credential store; when the store does not answer, openrouter_key_known is false (unless
// the file holds a key). A key an older version left in the file moves to the store, and the file is rewritten
// without it once the store holds it for good; the store's own key wins over the file's.
Settings load_config(const Home& home);
// Writes the settings (the OpenRouter key to the credential store, the rest to the file) and never fails
// ("[Config] Save failed: {e}" on home.diagnostics). Through a symbolic link the linked file is written, and an
// existing file keeps its permissions. A key that is not known is not written, so the stored one stays; an empty
// known key removes the stored one. A key an older version left in the file stays in it while the store cannot
// hold that key for good.
void save_config(const Home& home, const Settings& settings);

// The file's object: the ten keys in their fixed order, the key among them.
Json _settings_json(const Settings& settings);
// The settings a file's object gives: each known key of the type it should have is taken; a key of another type
// reads as the program always read it (a switch is off only for false, null, 0 or ""; other text reads as the
// default); unknown keys are dropped.
Settings _settings_from(const Json& object);

}  // namespace qvlf
