#include "frame/credential_store.h"

#include <libsecret/secret.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <ostream>

#include "base/c_handle.h"

namespace qvlf {
namespace {

using GErrorPtr = Handle<GError, g_error_free>;
using SecretText = Handle<gchar, secret_password_free>;  // wipes the secret, then frees it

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
  std::optional<std::string> read(const std::string& key_name) override {
    std::lock_guard lock(_lock);
    const auto it = _secrets.find(key_name);
    if (it == _secrets.end()) return std::nullopt;
    return it->second;
  }
  bool write(const std::string& key_name, const std::string& secret) override {
    std::lock_guard lock(_lock);
    if (secret.empty()) _secrets.erase(key_name);
    else _secrets[key_name] = secret;
    return true;
  }

 private:
  std::mutex _lock;
  std::map<std::string, std::string> _secrets;  // Guarded by _lock
};

class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(std::string service) : _service(std::move(service)) {}

  std::optional<std::string> read(const std::string& key_name) override {
    GError* raw = nullptr;
    SecretText value(secret_password_lookup_sync(generic_schema(), nullptr, &raw, "service", _service.c_str(),
                                                 "username", key_name.c_str(), nullptr));
    GErrorPtr error(raw);
    if (error || !value) return std::nullopt;
    return std::string(value.get());
  }

  bool write(const std::string& key_name, const std::string& secret) override {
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
    return !error;
  }

 private:
  const std::string _service;
};

// The platform store first; whatever it refuses stays in memory for this run, with one line saying so.
class FallbackStore final : public CredentialStore {
 public:
  FallbackStore(std::unique_ptr<CredentialStore> platform, std::ostream& diagnostics)
      : _platform(std::move(platform)), _diagnostics(diagnostics) {}

  std::optional<std::string> read(const std::string& key_name) override {
    if (auto kept = _memory.read(key_name)) return kept;
    if (_in_memory_only(key_name)) return std::nullopt;
    return _platform ? _platform->read(key_name) : std::nullopt;
  }

  bool write(const std::string& key_name, const std::string& secret) override {
    if (_platform && _platform->write(key_name, secret)) {
      _memory.write(key_name, "");
      std::lock_guard lock(_lock);
      _memory_only.erase(key_name);
      return true;
    }
    _memory.write(key_name, secret);
    std::lock_guard lock(_lock);
    _memory_only[key_name] = true;
    if (!_warned) {
      _warned = true;
      _diagnostics << "[Config] Could not reach the credential store; the OpenRouter key is kept in memory until "
                      "the program ends."
                   << std::endl;
    }
    return true;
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

std::shared_ptr<CredentialStore> memory_credential_store() { return std::make_shared<MemoryStore>(); }

std::shared_ptr<CredentialStore> platform_credential_store(const std::string& service, std::ostream& diagnostics) {
  std::unique_ptr<CredentialStore> platform;
  // Without a session bus libsecret would try to autolaunch one; there is no Secret Service to reach then.
  if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS"); bus && *bus)
    platform = std::make_unique<SecretServiceStore>(service);
  return std::make_shared<FallbackStore>(std::move(platform), diagnostics);
}

}  // namespace qvlf
