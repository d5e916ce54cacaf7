#include "frame/credential_store.h"

#include <libsecret/secret.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <ostream>
#include <utility>

#include "base/c_handle.h"

namespace qvlf {
namespace {

using GErrorPtr = Handle<GError, g_error_free>;
using SecretText = Handle<gchar, secret_password_free>;  // wipes the secret, then frees it

void free_items(GList* items) { g_list_free_full(items, g_object_unref); }
using ItemList = Handle<GList, free_items>;

// The generic Secret Service schema with "service" and "username" attributes, the one Python's keyring and
// secret-tool use too, so the entry can be inspected and removed with the desktop's own tools.
const SecretSchema* generic_schema() {
  static const SecretSchema schema = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"username", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

class MemoryStore final : public CredentialStore {
 public:
  Lookup lookup(const std::string& key_name) override {
    std::lock_guard lock(_lock);
    const auto it = _secrets.find(key_name);
    if (it == _secrets.end()) return {Found::nothing, {}};
    return {Found::secret, it->second};
  }
  Kept keep(const std::string& key_name, const std::string& secret) override {
    std::lock_guard lock(_lock);
    if (secret.empty()) _secrets.erase(key_name);
    else _secrets[key_name] = secret;
    return Kept::lasting;
  }

 private:
  std::mutex _lock;
  std::map<std::string, std::string> _secrets;  // Guarded by _lock
};

class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(std::string service) : _service(std::move(service)) {}

  Lookup lookup(const std::string& key_name) override {
    GError* raw = nullptr;
    SecretText value(secret_password_lookup_sync(generic_schema(), nullptr, &raw, "service", _service.c_str(),
                                                 "username", key_name.c_str(), nullptr));
    GErrorPtr error(raw);
    if (error) return {Found::no_answer, {}};
    if (value) return {Found::secret, std::string(value.get())};
    // No secret and no error is also what a locked entry gives when its unlock prompt is dismissed or cannot be
    // shown. Entries are listed without unlocking them, so one that is there but locked is told from none.
    raw = nullptr;
    ItemList items(secret_password_search_sync(generic_schema(), SECRET_SEARCH_ALL, nullptr, &raw, "service",
                                               _service.c_str(), "username", key_name.c_str(), nullptr));
    GErrorPtr search_error(raw);
    if (search_error || items) return {Found::no_answer, {}};
    return {Found::nothing, {}};
  }

  Kept keep(const std::string& key_name, const std::string& secret) override {
    GError* raw = nullptr;
    if (secret.empty()) {
      secret_password_clear_sync(generic_schema(), nullptr, &raw, "service", _service.c_str(), "username",
                                 key_name.c_str(), nullptr);
    } else {
      const std::string label = "Password for '" + key_name + "' on '" + _service + "'";
      secret_password_store_sync(generic_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                 nullptr, &raw, "service", _service.c_str(), "username", key_name.c_str(), nullptr);
    }
    GErrorPtr error(raw);
    return error ? Kept::refused : Kept::lasting;
  }

 private:
  const std::string _service;
};

// The platform store first; whatever it refuses stays in memory for this run, with one line saying so.
class FallbackStore final : public CredentialStore {
 public:
  FallbackStore(std::unique_ptr<CredentialStore> platform, std::ostream& diagnostics)
      : _platform(std::move(platform)), _diagnostics(diagnostics) {}

  Lookup lookup(const std::string& key_name) override {
    if (Lookup kept = _memory.lookup(key_name); kept.found == Found::secret) return kept;
    if (_in_memory_only(key_name)) return {Found::nothing, {}};
    return _platform ? _platform->lookup(key_name) : Lookup{Found::no_answer, {}};
  }

  Kept keep(const std::string& key_name, const std::string& secret) override {
    if (_platform && _platform->keep(key_name, secret) == Kept::lasting) {
      _memory.keep(key_name, "");
      std::lock_guard lock(_lock);
      _memory_only.erase(key_name);
      return Kept::lasting;
    }
    _memory.keep(key_name, secret);
    std::lock_guard lock(_lock);
    _memory_only[key_name] = true;
    if (!_warned) {
      _warned = true;
      _diagnostics << "[Config] Could not reach the credential store; the OpenRouter key is kept in memory until "
                      "the program ends."
                   << std::endl;
    }
    return Kept::this_run_only;
  }

 private:
  bool _in_memory_only(const std::string& key_name) {
    std::lock_guard lock(_lock);
    return _memory_only.count(key_name) != 0;
  }

  std::unique_ptr<CredentialStore> _platform;
  std::ostream& _diagnostics;
  MemoryStore _memory;
  std::mutex _lock;
  std::map<std::string, bool> _memory_only;  // Guarded by _lock: keys whose latest value lives only in memory
  bool _warned = false;                      // Guarded by _lock
};

}  // namespace

std::optional<std::string> CredentialStore::read(const std::string& key_name) {
  Lookup found = lookup(key_name);
  if (found.found != Found::secret) return std::nullopt;
  return std::move(found.secret);
}

bool CredentialStore::write(const std::string& key_name, const std::string& secret) {
  return keep(key_name, secret) != Kept::refused;
}

std::shared_ptr<CredentialStore> memory_credential_store() { return std::make_shared<MemoryStore>(); }

std::shared_ptr<CredentialStore> platform_credential_store(const std::string& service, std::ostream& diagnostics) {
  std::unique_ptr<CredentialStore> platform;
  // Without a session bus libsecret would try to autolaunch one; there is no Secret Service to reach then.
  if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS"); bus && *bus)
    platform = std::make_unique<SecretServiceStore>(service);
  return std::make_shared<FallbackStore>(std::move(platform), diagnostics);
}

}  // namespace qvlf
