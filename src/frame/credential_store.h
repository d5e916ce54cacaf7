#pragma once
// The platform's credential store, holding one secret per (service, key name). Linux: the Secret Service through
// libsecret. Other platforms fit behind the same interface. When the platform store does not answer, a secret
// lives in memory until the program ends and is never written anywhere in the clear.
#include <memory>
#include <optional>
#include <string>

namespace qvlf {

class CredentialStore {  // Thread: main thread of each front end.
 public:
  virtual ~CredentialStore() = default;
  // The stored secret, or nothing when the store has no entry or cannot be reached.
  virtual std::optional<std::string> read(const std::string& key_name) = 0;
  // Stores the secret; an empty secret removes the entry. Returns false when the store refused.
  virtual bool write(const std::string& key_name, const std::string& secret) = 0;
};

// Keeps secrets in memory only.
std::shared_ptr<CredentialStore> memory_credential_store();
// The Secret Service entry for `service` (the application name). Falls back to memory, with one "[Config]" line on
// `diagnostics`, when no Secret Service answers.
std::shared_ptr<CredentialStore> platform_credential_store(const std::string& service, std::ostream& diagnostics);

}  // namespace qvlf
