/*
 * Sends chat prompts to an Ollama server or to OpenRouter through libcurl, and picks between the
 * two from the settings. Both complete() methods build a JSON payload and hand it to _post, which
 * runs one _request, turns a status outside 200 to 299 into a BackendError and parses the rest.
 * _request owns the handle, the header list and a Transfer that the callbacks fill while perform
 * drives the exchange and watches for silence. Failures leave complete() as exceptions, whereas
 * the Ollama probes turn them into false or an empty list. Every request makes its own handle, so
 * no connection is reused between calls.
 */
#include "core/notes/llm.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "base/c_handle.h"
#include "base/unicode.h"

namespace qvlf {
namespace {

using CurlEasy = Handle<CURL, curl_easy_cleanup>;
using CurlList = Handle<curl_slist, curl_slist_free_all>;
using CurlMulti = Handle<CURLM, curl_multi_cleanup>;
using Clock = std::chrono::steady_clock;

// A model's answer or a model list is a few kilobytes; anything near this is a server gone wrong.
constexpr std::size_t MAX_REPLY_BYTES = 32u << 20;
constexpr std::size_t ERROR_BODY_CHARS = 400;

// main() initialises libcurl before any thread starts; this covers callers that do not (tests, tools).
void ensure_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Filled for any exchange that completed, so a 404 arrives here as a status with its body; judging
// the status is left to the caller.
struct HttpReply {
  long status = 0;
  std::string body;
};

// Per-transfer state seen by libcurl's callbacks.
struct Transfer {
  std::string body;
  bool too_large = false;
  bool timed_out = false;
  double timeout_s = 0;
  // Starts at construction, so the time spent connecting counts as idle until the first byte
  // moves.
  Clock::time_point last_activity = Clock::now();
  curl_off_t last_sent = 0;
  curl_off_t last_received = 0;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  // Tested before appending, so the stored body never exceeds the limit. The short return makes
  // libcurl report a plain write error; the flag lets _request name the real cause.
  if (transfer->body.size() + bytes > MAX_REPLY_BYTES) {
    transfer->too_large = true;
    return 0;  // aborts the transfer
  }
  transfer->body.append(data, bytes);
  transfer->last_activity = Clock::now();
  return bytes;
}

// Header content is not kept; its arrival only resets the idle clock. Returning less than the full
// size would abort the transfer.
std::size_t on_header(char*, std::size_t size, std::size_t count, void* user) {
  static_cast<Transfer*>(user)->last_activity = Clock::now();
  return size * count;
}

// Upload and download progress both count as the server being alive.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  auto* transfer = static_cast<Transfer*>(user);
  // libcurl also calls this when nothing has moved. Refreshing the clock without comparing the
  // counters would keep a stalled transfer alive for good.
  if (received != transfer->last_received || sent != transfer->last_sent) {
    transfer->last_received = received;
    transfer->last_sent = sent;
    transfer->last_activity = Clock::now();
  }
  return 0;
}

// Runs the transfer on a private multi handle so that the idle time is checked every POLL_MS instead of on
// libcurl's once-a-second progress tick. The time-out bounds every wait for data, not the whole exchange: a slow
// but steady answer may take longer.
CURLcode perform(CURL* handle, Transfer& transfer) {
  constexpr int POLL_MS = 50;
  CurlMulti multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), handle) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
    if (running == 0) {
      int queued = 0;
      // The outcome of the transfer arrives only as a DONE message, since curl_multi_perform
      // reports on the multi handle itself. With one handle added, the last DONE result is the one
      // wanted.
      while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
        if (message->msg == CURLMSG_DONE) result = message->data.result;
      }
      break;
    }
    const double idle_s = std::chrono::duration<double>(Clock::now() - transfer.last_activity).count();
    // Checked after curl_multi_perform, so bytes that just arrived have already moved
    // last_activity. With a limit of 30, a pause of 29 seconds passes and the count starts again
    // at the next byte.
    if (idle_s >= transfer.timeout_s) {
      transfer.timed_out = true;
      result = CURLE_OPERATION_TIMEDOUT;
      break;
    }
    // Returns early when the socket has something to do, so POLL_MS delays only the idle check,
    // not the data.
    curl_multi_poll(multi.get(), nullptr, 0, POLL_MS, nullptr);
  }
  // Every way out of the loop passes here: the easy handle must be detached before multi is
  // cleaned up on return, as the caller still reads the status from it.
  curl_multi_remove_handle(multi.get(), handle);
  return result;
}

std::string seconds_text(double seconds) {
  char buffer[32];
  // %g drops trailing zeros: 120.0 prints as "120" and 2.5 as "2.5".
  std::snprintf(buffer, sizeof buffer, "%g", seconds);
  return buffer;
}

// Header names are case-insensitive in HTTP. _request and redact share this test, so the header
// that forces https is also the one whose value is removed from error texts.
bool is_authorization(const std::string& name) {
  return unicode::lower(name) == "authorization";
}

// One exchange. Throws BackendError with the transport's description; never names a header value.
HttpReply _request(const std::string& url, const std::string* body, const HttpHeaderList& headers, double timeout_s,
                   const std::string& ca_file) {
  ensure_curl();
  CurlEasy curl(curl_easy_init());
  if (!curl) throw BackendError("Could not start an HTTP request.");
  CURL* handle = curl.get();

  bool sends_credentials = false;
  CurlList header_list;
  auto add_header = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(header_list.get(), line.c_str());
    if (!grown) throw BackendError("Could not start an HTTP request.");
    // curl_slist_append returns the head of the same list once it has entries. Ownership is
    // released first, because a plain reset could free the list that grown points to. When the
    // append fails, header_list still owns the old list.
    header_list.release();
    header_list.reset(grown);
  };
  for (const auto& [name, value] : headers) {
    // A line break in a value would smuggle in headers of its own.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      throw BackendError("A request header holds a line break.");
    }
    sends_credentials = sends_credentials || is_authorization(name);
    add_header(name + ": " + value);
  }
  if (body) add_header("Expect:");  // no 100-continue round trip for the prompt

  Transfer transfer;
  transfer.timeout_s = timeout_s;
  // Starts zeroed, so an empty string after a failure means libcurl wrote no detail and the
  // generic text for the code is used instead.
  char error[CURL_ERROR_SIZE] = {};
  // At least 1, because libcurl reads 0 as its own default connect time-out. For example 0.0001
  // seconds rounds to 0 ms and becomes 1.
  const long connect_ms = std::max(1L, std::lround(timeout_s * 1000));

  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  // Credentials only ever travel encrypted; a user-set server address may only speak HTTP(S).
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, sends_credentials ? "https" : "http,https");
  // A redirect comes back as its 3xx status, which _post reports as an error; the prompt and
  // headers are not sent on to another address.
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);  // runs on worker threads
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  // Progress reporting is off by default in libcurl, and on_progress would not be called without
  // this.
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
  if (body) {
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    // libcurl keeps this pointer without copying, so the caller's string must stay alive and
    // unchanged until perform returns. Setting it also makes the request a POST; without a body it
    // stays a GET.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body->c_str());
  }
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_list.get());

  const CURLcode code = perform(handle, transfer);
  // The two flags are examined before the code, since both cases also leave an error code whose
  // text would say less.
  if (transfer.timed_out) {
    throw BackendError("Operation timed out: nothing received for " + seconds_text(timeout_s) + " seconds.");
  }
  if (transfer.too_large) {
    throw BackendError("The reply is larger than " + std::to_string(MAX_REPLY_BYTES) + " bytes.");
  }
  if (code != CURLE_OK) {
    throw BackendError(unicode::sanitize(error[0] != '\0' ? error : curl_easy_strerror(code)));
  }
  HttpReply reply;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.body = std::move(transfer.body);
  return reply;
}

// Removes every credential we sent from a text a server wrote, so an echoing server cannot leak it into a message.
std::string redact(std::string text, const HttpHeaderList& headers) {
  std::vector<std::string> secrets;
  for (const auto& [name, value] : headers) {
    if (!is_authorization(name)) continue;
    secrets.push_back(value);
    // For "Bearer abc" both the whole value and "abc" are listed, so a server that repeats only
    // the token is covered too.
    if (const auto space = value.find(' '); space != std::string::npos) secrets.push_back(value.substr(space + 1));
  }
  // Longest first: replacing "abc" before "Bearer abc" would break up the longer match and leave
  // "Bearer [redacted]".
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const std::string& secret : secrets) {
    // An empty string is found at every position, so the loop below would never end. A value that
    // ends at its first space produces one.
    if (secret.empty()) continue;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
      text.replace(at, secret.size(), "[redacted]");
    }
  }
  return text;
}

Json parse_reply(const std::string& body) {
  if (!unicode::is_valid(body)) throw BackendError("The reply is not valid UTF-8.");
  try {
    return parse_json(body);
  } catch (const Json::parse_error& e) {
    // The parser's own text quotes the reply; keep only where it broke.
    throw BackendError("The reply is not valid JSON (byte " + std::to_string(e.byte) + ").");
  }
}

// Paths such as "/api/tags" are appended with their own slash, so one left here would double it.
std::string strip_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

Json chat_messages(const std::string& system, const std::string& user) {
  Json messages = Json::array();
  messages.push_back(Json{{"role", "system"}, {"content", system}});
  messages.push_back(Json{{"role", "user"}, {"content", user}});
  return messages;
}

// "content" of a message object: null or empty gives empty text; anything but text is a malformed reply.
std::string content_of(const Json& message) {
  const auto found = message.find("content");
  if (found == message.end() || found->is_null()) return {};
  if (!found->is_string()) throw BackendError("The reply's message content is not text.");
  return unicode::strip(found->get_ref<const std::string&>());
}

}  // namespace

Json _post(const std::string& url, const Json& payload, const HttpHeaderList& headers, double timeout_s,
           const std::string& ca_file) {
  const std::string body = dumps(payload);
  const HttpReply reply = _request(url, &body, headers, timeout_s, ca_file);
  if (reply.status < 200 || reply.status >= 300) {
    // The cut comes last: shortening first could split a credential at the limit, and redact would
    // not recognise the remaining piece.
    const std::string text = unicode::take(redact(unicode::sanitize(reply.body), headers), ERROR_BODY_CHARS);
    throw BackendError("HTTP " + std::to_string(reply.status) + ": " + text);
  }
  return parse_reply(reply.body);
}

// A missing or empty address selects the default one. Inside the initialisers, url and model mean
// the parameters, not the members of the same name.
OllamaBackend::OllamaBackend(const std::optional<std::string>& url, std::string model, HttpOptions options)
    : url(strip_trailing_slashes(url && !url->empty() ? *url : DEFAULT_OLLAMA_URL)),
      model(std::move(model)),
      _options(std::move(options)) {}

// The model name is tested first, so an unset model costs no network request; otherwise this
// blocks for the probe.
bool OllamaBackend::available() const { return !model.empty() && _reachable(); }

bool OllamaBackend::_reachable() const {
  try {
    return _request(url + "/api/tags", nullptr, {}, _options.probe_timeout_s, _options.ca_file).status == 200;
  } catch (const std::exception&) {
    return false;
  }
}

// Gives the names sorted, or an empty list on any failure, so a caller cannot tell an unreachable
// server from one without models. One malformed entry discards the whole list rather than giving a
// partial one.
std::vector<std::string> OllamaBackend::models() const {
  try {
    const HttpReply reply = _request(url + "/api/tags", nullptr, {}, _options.probe_timeout_s, _options.ca_file);
    if (reply.status != 200) return {};
    const Json tags = parse_reply(reply.body);
    if (!tags.is_object()) return {};
    const auto list = tags.find("models");
    if (list == tags.end()) return {};
    if (!list->is_array()) return {};
    std::vector<std::string> names;
    for (const Json& entry : *list) {
      if (!entry.is_object()) return {};
      const auto name = entry.find("name");
      if (name == entry.end() || !name->is_string()) return {};
      names.push_back(name->get<std::string>());
    }
    // Byte order of valid UTF-8 is code-point order.
    std::sort(names.begin(), names.end());
    return names;
  } catch (const std::exception&) {
    return {};
  }
}

bool OllamaBackend::has_model(const std::string& wanted) const {
  // Without a colon, find gives npos and substr keeps the whole name. The tag is thus ignored: a
  // wanted "foo:7b" matches an installed "foo:latest", both being "foo".
  const auto family = [](const std::string& name) { return name.substr(0, name.find(':')); };
  for (const std::string& name : models()) {
    if (name == wanted || family(name) == family(wanted)) return true;
  }
  return false;
}

std::string OllamaBackend::complete(const std::string& system, const std::string& user, double temperature) const {
  Json payload = Json::object();
  payload["model"] = model;
  payload["messages"] = chat_messages(system, user);
  // Ollama streams by default, sending a series of JSON objects; parse_reply expects a single
  // value.
  payload["stream"] = false;
  payload["options"] = Json{{"temperature", temperature}};
  const Json reply = _post(url + "/api/chat", payload, {{"Content-Type", "application/json"}},
                           _options.chat_timeout_s, _options.ca_file);
  if (!reply.is_object()) throw BackendError("The reply is not a JSON object.");
  const auto message = reply.find("message");
  // No message counts as an empty answer rather than an error, unlike in the OpenRouter version.
  if (message == reply.end() || message->is_null()) return {};
  if (!message->is_object()) throw BackendError("The reply's message is not an object.");
  return content_of(*message);
}

// Stripping the key matters beyond tidiness: a trailing newline would make _request refuse the
// Authorization header.
OpenRouterBackend::OpenRouterBackend(const std::optional<std::string>& api_key, std::string model,
                                     HttpOptions options, std::string endpoint)
    : api_key(unicode::strip(api_key.value_or(""))),
      model(std::move(model)),
      _options(std::move(options)),
      _endpoint(std::move(endpoint)) {}

std::string OpenRouterBackend::complete(const std::string& system, const std::string& user,
                                        double temperature) const {
  Json payload = Json::object();
  payload["model"] = model;
  payload["messages"] = chat_messages(system, user);
  payload["temperature"] = temperature;
  const Json reply = _post(_endpoint, payload,
                           {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + api_key}},
                           _options.chat_timeout_s, _options.ca_file);
  if (!reply.is_object()) throw BackendError("The reply is not a JSON object.");
  const auto choices = reply.find("choices");
  if (choices == reply.end() || !choices->is_array() || choices->empty()) {
    throw BackendError("The reply has no choices.");
  }
  const Json& first = choices->front();
  // When first is not an object, message is only a placeholder, and the repeated is_object() test
  // rejects it before the iterator is dereferenced.
  const auto message = first.is_object() ? first.find("message") : first.end();
  if (!first.is_object() || message == first.end() || !message->is_object()) {
    throw BackendError("The reply's first choice has no message.");
  }
  // A missing key is an error, but a null content passes and content_of turns it into empty text.
  if (!message->contains("content")) throw BackendError("The reply's message has no content.");
  return content_of(*message);
}

// Returns the backend with its label, or null with "off". A named choice that is unavailable does
// not fall over to the other backend. Checking Ollama may block for the probe time-out.
std::pair<std::unique_ptr<Backend>, std::string> pick_answer_backend(const Settings& settings,
                                                                     const HttpOptions& options) {
  const std::string& choice = settings.notes_backend;
  if (choice == "off") return {nullptr, "off"};
  auto ollama = std::make_unique<OllamaBackend>(settings.ollama_url, settings.ollama_model, options);
  auto openrouter = std::make_unique<OpenRouterBackend>(settings.openrouter_api_key, settings.openrouter_model, options);
  if (choice == "ollama") {
    if (ollama->available()) return {std::move(ollama), "ollama"};
    return {nullptr, "off"};
  }
  if (choice == "openrouter") {
    if (openrouter->available()) return {std::move(openrouter), "openrouter"};
    return {nullptr, "off"};
  }
  // Any other setting value tries both, Ollama first, so OpenRouter is chosen only when Ollama has
  // no model set or does not answer.
  if (ollama->available()) return {std::move(ollama), "ollama"};
  if (openrouter->available()) return {std::move(openrouter), "openrouter"};
  return {nullptr, "off"};
}

}  // namespace qvlf
