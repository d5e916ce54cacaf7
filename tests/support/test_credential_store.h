#pragma once
// A credential store for tests that can stop answering, as a locked keyring whose unlock prompt was dismissed does.
#include <map>
#include <string>

#include "frame/credential_store.h"

namespace qvlf::testing {

class TestCredentialStore final : public CredentialStore {
 public:
  bool reads_answered = true;  // false: every lookup is Found::no_answer
  bool writes_kept = true;     // false: a write is kept for this run only and `held` does not change
  std::map<std::string, std::string> held;  // what the store holds for good

  Lookup lookup(const std::string& key_name) override {
    if (!reads_answered) return {Found::no_answer, {}};
    const auto it = held.find(key_name);
    if (it == held.end()) return {Found::nothing, {}};
    return {Found::secret, it->second};
  }
  Kept keep(const std::string& key_name, const std::string& secret) override {
    if (!writes_kept) return Kept::this_run_only;
    if (secret.empty()) held.erase(key_name);
    else held[key_name] = secret;
    return Kept::lasting;
  }
};

}  // namespace qvlf::testing
