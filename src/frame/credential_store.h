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
  // What a read found. A store that does not answer (locked and its unlock prompt dismissed, or not running yet)
  // may still hold an entry, so its silence is never taken for "no entry".
  enum class Found { secret, nothing, no_answer };
  struct Lookup {
    Found found = Found::nothing;
    std::string secret;  // set only for Found::secret

    bool operator==(const Lookup&) const = default;
  };
  // Where a written secret went: into the platform's store, into memory for this run only, or nowhere.
  enum class Kept { lasting, this_run_only, refused };

  virtual ~CredentialStore() = default;
  virtual Lookup lookup(const std::string& key_name) = 0;
  // Stores the secret; an empty secret removes the entry.
  virtual Kept keep(const std::string& key_name, const std::string& secret) = 0;

  // The stored secret, or nothing when the store has no entry or cannot be reached.
  std::optional<std::string> read(const std::string& key_name);
  // Stores the secret as keep() does. Returns false when the store refused.
  bool write(const std::string& key_name, const std::string& secret);
};

// Keeps secrets in memory only, as a store that always answers and keeps what it is given (for tests).
std::shared_ptr<CredentialStore> memory_credential_store();
// The Secret Service entry for `service` (the application name). Falls back to memory, with one "[Config]" line on
// `diagnostics`, when no Secret Service answers; without a session bus every read of a key not written in this run
// is Found::no_answer.
std::shared_ptr<CredentialStore> platform_credential_store(const std::string& service, std::ostream& diagnostics);

}  // namespace qvlf
