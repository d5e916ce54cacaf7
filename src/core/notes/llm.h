#pragma once
// Language-model backends: a local Ollama server over HTTP, or OpenRouter over HTTPS with the user's own key,
// and the rule that picks one from the settings. Backends are plain values built fresh for each notes run.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/settings.h"

namespace qvlf {

inline constexpr double CHAT_TIMEOUT_S = 180;  // every completion request: connecting and each wait for data
inline constexpr double PROBE_TIMEOUT_S = 2;   // the Ollama reachability probe and model list

inline constexpr const char* DEFAULT_OLLAMA_URL = "http://127.0.0.1:11434";
inline constexpr const char* OPENROUTER_CHAT_URL = "https://openrouter.ai/api/v1/chat/completions";

// A request to a backend failed; what() is "HTTP {code}: {body}" or the transport's own description.
struct BackendError : std::runtime_error { using std::runtime_error::runtime_error; };

using HttpHeaderList = std::vector<std::pair<std::string, std::string>>;

// How requests travel. The product uses the defaults; tests shorten the waits and trust their own CA.
struct HttpOptions {
  double chat_timeout_s = CHAT_TIMEOUT_S;    // completion: connect and every wait for reply data
  double probe_timeout_s = PROBE_TIMEOUT_S;  // Ollama probe and model list
  std::string ca_file;                       // PEM bundle to trust instead of the system's; empty: the system's
};

// POSTs `payload` (written by the project's JSON writer) and returns the parsed reply. Throws BackendError on an
// error status ("HTTP {code}: {body}", body cut to 400 code points) or any other failure. An "Authorization"
// header is only ever sent over HTTPS with certificate verification, and its value never appears in an error.
Json _post(const std::string& url, const Json& payload, const HttpHeaderList& headers, double timeout_s,
           const std::string& ca_file = {});

// The shape both backends share; model-written notes see only complete().
class Backend {  // Thread: a value; not shared between threads.
 public:
  virtual ~Backend() = default;
  virtual std::string name() const = 0;  // "ollama" or "openrouter"
  virtual bool local() const = 0;        // true when the text stays on this computer
  virtual bool available() const = 0;    // never fails
  // The answer, stripped; throws BackendError on failure or a reply of the wrong structure.
  virtual std::string complete(const std::string& system, const std::string& user, double temperature = 0.1) const = 0;
};

class OllamaBackend : public Backend {
 public:
  // An empty or absent base address means DEFAULT_OLLAMA_URL; trailing "/" are dropped.
  OllamaBackend(const std::optional<std::string>& url, std::string model, HttpOptions options = {});

  std::string url;
  std::string model;

  std::string name() const override { return "ollama"; }
  bool local() const override { return true; }
  bool available() const override;  // false at once for an empty model name, else _reachable()
  std::string complete(const std::string& system, const std::string& user, double temperature = 0.1) const override;

  bool _reachable() const;                  // GET /api/tags answers 200
  std::vector<std::string> models() const;  // installed names, sorted; empty on any failure
  bool has_model(const std::string& wanted) const;

 private:
  HttpOptions _options;
};

class OpenRouterBackend : public Backend {
 public:
  // The key is stripped of surrounding whitespace. `endpoint` exists for tests; the product never passes one,
  // and nothing in the settings reaches it, so the key only ever goes to the service (over HTTPS).
  OpenRouterBackend(const std::optional<std::string>& api_key, std::string model, HttpOptions options = {},
                    std::string endpoint = OPENROUTER_CHAT_URL);

  std::string api_key;
  std::string model;

  std::string name() const override { return "openrouter"; }
  bool local() const override { return false; }
  bool available() const override { return !api_key.empty(); }  // no request
  std::string complete(const std::string& system, const std::string& user, double temperature = 0.1) const override;

 private:
  HttpOptions _options;
  std::string _endpoint;
};

// From the settings (notes_backend, where an unknown choice means "auto", and the Ollama and OpenRouter fields):
// the backend to ask, or none, and its label "ollama", "openrouter" or "off". Never fails; may probe Ollama.
std::pair<std::unique_ptr<Backend>, std::string> pick_answer_backend(const Settings& settings,
                                                                     const HttpOptions& options = {});

}  // namespace qvlf
