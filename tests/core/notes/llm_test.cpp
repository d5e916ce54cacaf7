/*
 * Exercises the clients that send prompts to Ollama and OpenRouter, and the function that picks
 * between them. Most tests start a scripted HttpServer on this machine, route a reply, call the
 * backend, then compare both the returned text and the request the server recorded. The small
 * builders at the top make the replies, including ones that hang, arrive late or break off, and
 * backend_error turns a thrown BackendError into a string to compare. The OpenRouter tests share
 * one set of generated certificates, since that backend speaks only HTTPS.
 */
#include "core/notes/llm.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/log.h"
#include "base/unicode.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"

namespace qvlf {
namespace {

using testing::HttpRequest;
using testing::HttpResponse;
using testing::HttpServer;

constexpr const char* SYSTEM_TEXT = "Be brief \xc3\xa9t\xc3\xa9.";  // non-ASCII must go out as \u escapes
constexpr const char* USER_TEXT = "[0:01] Hello \"there\"\n[0:02] \xf0\x9f\x99\x82";

// Waits cut to a second, for tests whose server never answers.
HttpOptions quick(const std::string& ca_file = {}) {
  HttpOptions options;
  options.chat_timeout_s = 1;
  options.probe_timeout_s = 1;
  // When empty, the server certificate is checked without the test CA, which one row of the
  // certificate test relies on.
  options.ca_file = ca_file;
  return options;
}

// Waits long enough that a loaded machine never turns an answer into a time-out.
HttpOptions roomy(const std::string& ca_file = {}) {
  HttpOptions options = quick(ca_file);
  options.chat_timeout_s = 10;
  options.probe_timeout_s = 10;
  return options;
}

// The body goes out as given and is not checked, so rows can send broken JSON under a JSON content
// type.
HttpResponse json_reply(const std::string& body, int status = 200) {
  HttpResponse response;
  response.status = status;
  response.headers = {{"Content-Type", "application/json"}};
  response.body = body;
  return response;
}

// Sets no Content-Type, which shows that the clients do not depend on one.
HttpResponse plain_reply(const std::string& body) {
  HttpResponse response;
  response.body = body;
  return response;
}

HttpResponse hanging() {
  HttpResponse response;
  // ReachableOnlyOnStatus200 reads this flag as well, to choose between short and long waits.
  response.hang = true;
  return response;
}

HttpResponse dropped(const std::string& body, std::size_t after) {
  HttpResponse response = plain_reply(body);
  // The value must be smaller than the body, or the reply would arrive complete and the call would
  // succeed.
  response.drop_after = after;
  return response;
}

HttpResponse delayed(const std::string& body, std::chrono::milliseconds delay) {
  HttpResponse response = plain_reply(body);
  response.delay = delay;
  return response;
}

// Nothing listens on that port, so the connection fails at once and tests using it need no short
// time-out.
std::string refused_url() { return "http://127.0.0.1:" + std::to_string(testing::unused_port()); }

// A failed call's message, or nullopt when it did not fail with BackendError.
template <class F>
std::optional<std::string> backend_error(F&& call) {
  // Only BackendError is caught. Any other exception type passes through and fails the test, which
  // holds the backends to reporting through that one type.
  try {
    call();
  } catch (const BackendError& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------------------------
// Ollama

TEST(OllamaBackend, BaseAddressLosesTrailingSlashesAndDefaultsWhenEmpty) {
  struct Case {
    const char* name;
    std::optional<std::string> given;
    std::string want;
  };
  // Only slashes at the end are trimmed; a path such as /ollama stays. An empty address gets the
  // same default as an absent one.
  const Case cases[] = {
      {"absent", std::nullopt, "http://127.0.0.1:11434"},
      {"empty", "", "http://127.0.0.1:11434"},
      {"one slash", "http://gpu.lan:11434/", "http://gpu.lan:11434"},
      {"many slashes", "http://gpu.lan:11434///", "http://gpu.lan:11434"},
      {"untouched", "http://10.0.0.2:8080/ollama", "http://10.0.0.2:8080/ollama"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OllamaBackend backend(c.given, "llama3.1:8b");
    EXPECT_EQ(backend.url, c.want);
    EXPECT_EQ(backend.model, "llama3.1:8b");
    EXPECT_EQ(backend.name(), "ollama");
    // Expected for the LAN addresses too, so local() does not mean that the server runs on this
    // machine.
    EXPECT_TRUE(backend.local());
  }
}

TEST(OllamaBackend, CompleteSendsTheExactChatBodyAndReturnsTheStrippedAnswer) {
  HttpServer server;
  server.route("POST", "/api/chat", json_reply(R"({"model": "m", "message": {"role": "assistant", "content": "  We ship Friday.\n "}, "done": true})"));
  // The extra slash would show up as //api/chat in the request target if it were not trimmed
  // before joining.
  const OllamaBackend backend(server.url() + "/", "qwen2:7b", roomy());

  EXPECT_EQ(backend.complete(SYSTEM_TEXT, USER_TEXT, 0.25), "We ship Friday.");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/chat");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // No credentials go to an Ollama server.
  EXPECT_EQ(requests[0].header("Authorization"), "");
  // Compared byte for byte, so the order of the keys and the space after each colon and comma
  // count. The emoji is U+1F642; less 0x10000 that leaves 0xF642, which splits into d83d and de42.
  EXPECT_EQ(requests[0].body,
            R"({"model": "qwen2:7b", "messages": [{"role": "system", "content": "Be brief \u00e9t\u00e9."}, )"
            R"({"role": "user", "content": "[0:01] Hello \"there\"\n[0:02] \ud83d\ude42"}], "stream": false, )"
            R"("options": {"temperature": 0.25}})");
}

TEST(OllamaBackend, DefaultTemperatureIsOneTenth) {
  HttpServer server;
  server.route("POST", "/api/chat", json_reply(R"({"message": {"content": "ok"}})"));
  const OllamaBackend backend(server.url(), "m", roomy());
  // C++ takes default arguments from the static type of the object, so this covers the default as
  // declared on OllamaBackend itself.
  EXPECT_EQ(backend.complete("s", "u"), "ok");
  // Uses at() so that a missing request throws instead of reading past the end of an empty vector.
  EXPECT_NE(server.requests().at(0).body.find(R"("options": {"temperature": 0.1}})"), std::string::npos);
}

TEST(OllamaBackend, ReplyShapes) {
  struct Case {
    const char* name;
    const char* reply;
    std::optional<std::string> want;  // nullopt: BackendError
  };
  // A missing or null part counts as an empty answer, while a part of the wrong type is an error.
  // The caller can thus tell a model that said nothing from a server that speaks another format.
  const Case cases[] = {
      {"no message", R"({"done": true})", ""},
      {"null message", R"({"message": null})", ""},
      {"no content", R"({"message": {"role": "assistant"}})", ""},
      {"null content", R"({"message": {"content": null}})", ""},
      {"empty content", R"({"message": {"content": ""}})", ""},
      {"whitespace content", R"({"message": {"content": " \n\t "}})", ""},
      {"content is a number", R"({"message": {"content": 42}})", std::nullopt},
      {"message is text", R"({"message": "hi"})", std::nullopt},
      {"reply is an array", R"([{"message": {"content": "hi"}}])", std::nullopt},
      {"reply is a string", R"("hi")", std::nullopt},
  };
  HttpServer server;
  const OllamaBackend backend(server.url(), "m", roomy());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.route("POST", "/api/chat", json_reply(c.reply));
    if (c.want) {
      EXPECT_EQ(backend.complete("s", "u"), *c.want);
    } else {
      EXPECT_TRUE(backend_error([&] { backend.complete("s", "u"); }));
    }
  }
}

TEST(OllamaBackend, ErrorStatusCarriesTheBodyCutTo400CodePoints) {
  // 2-byte characters and bad bytes: the cut counts code points of the decoded text, bad bytes become U+FFFD.
  std::string body = "\xff\xfe";
  for (int i = 0; i < 300; ++i) body += "\xc3\xa9x";
  HttpServer server;
  server.route("POST", "/api/chat", json_reply(body, 401));
  const OllamaBackend backend(server.url(), "m", roomy());

  const auto message = backend_error([&] { backend.complete("s", "u"); });
  ASSERT_TRUE(message);
  const std::string expected_body = unicode::take(unicode::sanitize(body), 400);
  EXPECT_EQ(*message, "HTTP 401: " + expected_body);
  EXPECT_EQ(unicode::length(expected_body), 400u);
  // Each U+FFFD takes three bytes in UTF-8, so six bytes cover both.
  EXPECT_EQ(expected_body.substr(0, 6), "\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(OllamaBackend, ShortErrorBodyAndEmptyErrorBody) {
  HttpServer server;
  const OllamaBackend backend(server.url(), "m", roomy());
  server.route("POST", "/api/chat", json_reply(R"({"error": "model 'm' not found"})", 404));
  EXPECT_EQ(backend_error([&] { backend.complete("s", "u"); }), R"(HTTP 404: {"error": "model 'm' not found"})");
  // With an empty body the message keeps its colon and trailing space.
  server.route("POST", "/api/chat", json_reply("", 503));
  EXPECT_EQ(backend_error([&] { backend.complete("s", "u"); }), "HTTP 503: ");
}

TEST(OllamaBackend, TransportFailuresBecomeBackendErrors) {
  struct Case {
    const char* name;
    HttpResponse reply;
  };
  // A bad byte in a 200 reply is an error, unlike in an error body, where it is replaced. The
  // nested arrays are well-formed JSON, so that row needs the parser to stop at a depth limit. The
  // late answer takes 5 s against the 1 s that quick() allows.
  const Case cases[] = {
      {"not JSON", json_reply("<html>busy</html>")},
      {"not UTF-8", json_reply("{\"message\": {\"content\": \"\xff\"}}")},
      {"truncated JSON", json_reply(R"({"message": {"content": "hal)")},
      {"dropped mid-body", dropped(R"({"message": {"content": "hello"}})", 10)},
      {"accepts and never answers", hanging()},
      {"answers too late", delayed(R"({"message": {"content": "late"}})", std::chrono::seconds(5))},
      {"nested too deeply", json_reply(std::string(100000, '[') + std::string(100000, ']'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each row, so a connection left hanging or broken cannot affect the next
    // one.
    HttpServer server;
    server.route("POST", "/api/chat", c.reply);
    const OllamaBackend backend(server.url(), "m", quick());
    const auto message = backend_error([&] { backend.complete("s", "u"); });
    ASSERT_TRUE(message);
    EXPECT_FALSE(message->empty());
    // The message may quote parts of the reply, and one row sends a byte that is not UTF-8.
    EXPECT_TRUE(unicode::is_valid(*message));
  }
}

TEST(OllamaBackend, RefusedConnectionIsABackendError) {
  const OllamaBackend backend(refused_url(), "m", roomy());
  EXPECT_TRUE(backend_error([&] { backend.complete("s", "u"); }));
}

TEST(OllamaBackend, OnlyHttpAndHttpsAddressesAreUsed) {
  testing::TempDir dir;
  // Puts a valid reply exactly where a client that follows file addresses would look. Without it
  // the call would fail for lack of a file, and the test would prove nothing about the scheme.
  testing::write_file(dir / "api" / "chat", R"({"message": {"content": "from disk"}})");
  const OllamaBackend backend("file://" + dir.path().string(), "m", roomy());
  EXPECT_TRUE(backend_error([&] { backend.complete("s", "u"); }));
  EXPECT_FALSE(backend._reachable());
}

TEST(OllamaBackend, AvailabilityProbesOnlyWithAModelName) {
  HttpServer server;
  server.route("GET", "/api/tags", json_reply(R"({"models": []})"));

  const OllamaBackend unnamed(server.url(), "", roomy());
  EXPECT_FALSE(unnamed.available());
  // Checked before the named backend is used, because the counter belongs to the server and is
  // shared by both.
  EXPECT_EQ(server.connections(), 0u);

  const OllamaBackend named(server.url(), "llama3.1:8b", roomy());
  EXPECT_TRUE(named.available());
  // One availability check costs one request.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "GET");
  EXPECT_EQ(server.requests()[0].target, "/api/tags");
}

TEST(OllamaBackend, ReachableOnlyOnStatus200) {
  struct Case {
    const char* name;
    HttpResponse reply;
    bool want;
  };
  // The status alone decides, and the body is not parsed. A server that answers 200 with something
  // else still counts as reachable.
  const Case cases[] = {
      {"200 with any body", plain_reply("not json"), true},
      {"500", json_reply("{}", 500), false},
      {"404", json_reply("{}", 404), false},
      {"never answers", hanging(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server;
    server.route("GET", "/api/tags", c.reply);
    // Only the row that waits for its time-out gets the short limit. The others get the long one,
    // so a slow machine cannot turn a 200 into a false.
    const OllamaBackend backend(server.url(), "m", c.reply.hang ? quick() : roomy());
    EXPECT_EQ(backend._reachable(), c.want);
    EXPECT_EQ(backend.available(), c.want);
  }
}

TEST(OllamaBackend, NoServerMeansUnavailable) {
  const OllamaBackend backend(refused_url(), "m", roomy());
  EXPECT_FALSE(backend._reachable());
  EXPECT_FALSE(backend.available());
  // Unlike complete, the model list reports a dead server as an empty list and does not throw, so
  // has_model simply becomes false.
  EXPECT_TRUE(backend.models().empty());
  EXPECT_FALSE(backend.has_model("m"));
}

TEST(OllamaBackend, ModelListIsSortedAndEmptyOnAnyFault) {
  struct Case {
    const char* name;
    HttpResponse reply;
    std::vector<std::string> want;
  };
  // One bad element empties the whole list, even though "a:1" beside it is usable, and an error
  // status does so whatever the body holds. Sorting is by code point: Z (5A) comes before l (6C)
  // and q (71), and the accented e (E9) comes last.
  const Case cases[] = {
      {"sorted by code point",
       json_reply(R"({"models": [{"name": "qwen2:7b", "size": 1}, {"name": "Zeta:1"}, {"name": "llama3.1:latest"}, {"name": "\u00e9t\u00e9:1"}]})"),
       {"Zeta:1", "llama3.1:latest", "qwen2:7b", "\xc3\xa9t\xc3\xa9:1"}},
      {"no models key", json_reply(R"({"other": 1})"), {}},
      {"empty list", json_reply(R"({"models": []})"), {}},
      {"an element without a name", json_reply(R"({"models": [{"name": "a:1"}, {"model": "b:1"}]})"), {}},
      {"a name that is not text", json_reply(R"({"models": [{"name": "a:1"}, {"name": 7}]})"), {}},
      {"models is not a list", json_reply(R"({"models": "a:1"})"), {}},
      {"not JSON", json_reply("<html>"), {}},
      {"error status", json_reply(R"({"models": [{"name": "a:1"}]})", 500), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server;
    server.route("GET", "/api/tags", c.reply);
    EXPECT_EQ(OllamaBackend(server.url(), "m", roomy()).models(), c.want);
  }
}

TEST(OllamaBackend, HasModelMatchesByNameOrFamily) {
  struct Case {
    const char* name;
    const char* installed;
    const char* wanted;
    bool want;
  };
  // The family is the part before the colon and must match as a whole: llama3 is a prefix of
  // llama3.1 but not the same family. A true result can therefore mean that a different tag is
  // installed than the one asked for.
  const Case cases[] = {
      {"exact", R"([{"name": "llama3.1:8b"}])", "llama3.1:8b", true},
      {"other tag of the family", R"([{"name": "llama3.1:70b"}])", "llama3.1:8b", true},
      {"latest tag", R"([{"name": "llama3.1:latest"}])", "llama3.1:8b", true},
      {"family without a tag", R"([{"name": "llama3.1:8b"}])", "llama3.1", true},
      {"different family", R"([{"name": "llama3:8b"}])", "llama3.1:8b", false},
      {"nothing installed", R"([])", "llama3.1:8b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server;
    server.route("GET", "/api/tags", json_reply(std::string(R"({"models": )") + c.installed + "}"));
    // The backend's own model is "m" in each row, so the answer depends on the argument only.
    EXPECT_EQ(OllamaBackend(server.url(), "m", roomy()).has_model(c.wanted), c.want);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// OpenRouter, against an HTTPS server whose certificate comes from a CA made for this test run

class OpenRouterTest : public ::testing::Test {
 protected:
  // Runs once for the suite, so the certificates are made a single time. The folder has to exist
  // first because they are written into it.
  static void SetUpTestSuite() {
    folder_ = new testing::TempDir("qvlf-llm-certs");
    certificates_ = new testing::TestCertificates(testing::make_test_certificates(folder_->path()));
  }
  static void TearDownTestSuite() {
    // Reverse order of creation: the certificates refer to files in the folder, and the folder
    // goes last.
    delete certificates_;
    delete folder_;
  }
  // Valid only between suite set-up and tear-down, as the pointer is null before and dangling
  // after.
  static const testing::TestCertificates& certificates() { return *certificates_; }
  static std::string ca() { return certificates_->ca_certificate.string(); }

  static inline testing::TempDir* folder_ = nullptr;
  static inline testing::TestCertificates* certificates_ = nullptr;
};

// OpenRouterBackend takes the complete endpoint address, where OllamaBackend takes a base address
// and appends the path.
constexpr const char* CHAT_PATH = "/api/v1/chat/completions";

TEST_F(OpenRouterTest, CompleteSendsTheExactBodyAndTheKeyOnlyInTheHeader) {
  HttpServer server(certificates().trusted);
  server.route("POST", CHAT_PATH,
               json_reply(R"({"id": "x", "choices": [{"message": {"role": "assistant", "content": "\n Notes. "}}]})"));
  // The key is padded as a pasted one may be. It is trimmed on construction, so both the field and
  // the header hold the bare key.
  const OpenRouterBackend backend("  sk-or-v1-abc123 \n", "anthropic/claude-3.5-haiku", roomy(ca()),
                                  server.url() + CHAT_PATH);
  EXPECT_EQ(backend.api_key, "sk-or-v1-abc123");
  EXPECT_EQ(backend.name(), "openrouter");
  EXPECT_FALSE(backend.local());

  EXPECT_EQ(backend.complete(SYSTEM_TEXT, USER_TEXT), "Notes.");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, CHAT_PATH);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-or-v1-abc123");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // Differs from the Ollama body in two ways: the temperature stands at the top level instead of
  // under options, and there is no stream field. The call passes no temperature, so 0.1 is this
  // backend's default.
  EXPECT_EQ(requests[0].body,
            R"({"model": "anthropic/claude-3.5-haiku", "messages": [{"role": "system", "content": "Be brief \u00e9t\u00e9."}, )"
            R"({"role": "user", "content": "[0:01] Hello \"there\"\n[0:02] \ud83d\ude42"}], "temperature": 0.1})");
}

TEST_F(OpenRouterTest, AvailableExactlyWhenAKeyIsSet) {
  struct Case {
    const char* name;
    std::optional<std::string> key;
    bool want;
  };
  // Whitespace alone trims to an empty key. The last row must be available although no server is
  // started here.
  const Case cases[] = {{"absent", std::nullopt, false}, {"empty", "", false}, {"whitespace", " \t\n", false},
                        {"set", "sk-or-1", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OpenRouterBackend(c.key, "m").available(), c.want);
  }
}

TEST_F(OpenRouterTest, ReplyShapes) {
  struct Case {
    const char* name;
    const char* reply;
    std::optional<std::string> want;  // nullopt: BackendError
  };
  // Stricter than Ollama: a missing message or content is an error here, and only a null or empty
  // content counts as an empty answer. Further choices after the first are ignored.
  const Case cases[] = {
      {"null content", R"({"choices": [{"message": {"content": null}}]})", ""},
      {"empty content", R"({"choices": [{"message": {"content": ""}}]})", ""},
      {"first choice wins", R"({"choices": [{"message": {"content": "a"}}, {"message": {"content": "b"}}]})", "a"},
      {"no choices", R"({"error": {"message": "x"}})", std::nullopt},
      {"empty choices", R"({"choices": []})", std::nullopt},
      {"choice without message", R"({"choices": [{"text": "a"}]})", std::nullopt},
      {"message without content", R"({"choices": [{"message": {"role": "assistant"}}]})", std::nullopt},
      {"content is a list", R"({"choices": [{"message": {"content": ["a"]}}]})", std::nullopt},
      {"reply is an array", R"([1, 2])", std::nullopt},
  };
  HttpServer server(certificates().trusted);
  const OpenRouterBackend backend("k", "m", roomy(ca()), server.url() + CHAT_PATH);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.route("POST", CHAT_PATH, json_reply(c.reply));
    if (c.want) {
      EXPECT_EQ(backend.complete("s", "u"), *c.want);
    } else {
      EXPECT_TRUE(backend_error([&] { backend.complete("s", "u"); }));
    }
  }
}

TEST_F(OpenRouterTest, ErrorStatusWithLongBody) {
  const std::string body = R"({"error": {"message": ")" + std::string(600, 'x') + R"(", "code": 401}})";
  HttpServer server(certificates().trusted);
  server.route("POST", CHAT_PATH, json_reply(body, 401));
  const OpenRouterBackend backend("k", "m", roomy(ca()), server.url() + CHAT_PATH);
  // The body is plain ASCII, so 400 bytes and 400 code points are the same cut.
  EXPECT_EQ(backend_error([&] { backend.complete("s", "u"); }), "HTTP 401: " + body.substr(0, 400));
}

TEST_F(OpenRouterTest, CertificatesThatDoNotVerifyAreRefused) {
  struct Case {
    const char* name;
    testing::TlsIdentity identity;
    std::string ca_file;
  };
  // The third row offers the good certificate but withholds the test CA, which shows that the
  // passing tests succeed because of ca_file and not because checking is off.
  const Case cases[] = {
      {"self-signed", certificates().self_signed, ca()},
      {"issued for another host", certificates().wrong_host, ca()},
      {"test CA not trusted by the system", certificates().trusted, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server(c.identity);
    server.route("POST", CHAT_PATH, json_reply(R"({"choices": [{"message": {"content": "a"}}]})"));
    const OpenRouterBackend backend("k", "m", roomy(c.ca_file), server.url() + CHAT_PATH);
    EXPECT_TRUE(backend_error([&] { backend.complete("s", "u"); }));
    // The connection must fail during the handshake. Once a request had been read, the
    // Authorization header would already have left.
    EXPECT_TRUE(server.requests().empty());
  }
}

TEST_F(OpenRouterTest, TheKeyIsNeverSentOverPlainHttp) {
  HttpServer server;
  server.route("POST", CHAT_PATH, json_reply(R"({"choices": [{"message": {"content": "a"}}]})"));
  const OpenRouterBackend backend("k", "m", roomy(), server.url() + CHAT_PATH);
  EXPECT_TRUE(backend_error([&] { backend.complete("s", "u"); }));
  // Not even a connection is opened, so the scheme has to be checked before connecting.
  EXPECT_EQ(server.connections(), 0u);
}

TEST_F(OpenRouterTest, AKeyWithALineBreakIsNotSent) {
  HttpServer server(certificates().trusted);
  server.route("POST", CHAT_PATH, json_reply(R"({"choices": [{"message": {"content": "a"}}]})"));
  // Trimming only handles the ends, so this line break survives it. Sent as it is, it would end
  // the Authorization header and begin a second one, so the call has to fail before anything goes
  // out.
  const OpenRouterBackend backend("sk-1\r\nX-Injected: 1", "m", roomy(ca()), server.url() + CHAT_PATH);
  EXPECT_TRUE(backend_error([&] { backend.complete("s", "u"); }));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(OpenRouterTest, HangingServerTimesOut) {
  HttpServer server(certificates().trusted);
  server.route("POST", CHAT_PATH, hanging());
  const OpenRouterBackend backend("k", "m", quick(ca()), server.url() + CHAT_PATH);
  const auto message = backend_error([&] { backend.complete("s", "u"); });
  ASSERT_TRUE(message);
  // The wording matters here: a time-out must be recognisable in the message and not look like
  // some other connection failure.
  EXPECT_NE(message->find("timed out"), std::string::npos) << *message;
}

// Every way a request can fail, with a recognisable key: the key must not surface in any exception text, the
// debug log, or anything printed. Assertions here never print the texts they inspect.
TEST_F(OpenRouterTest, TheKeyAppearsInNoFailure) {
  // The middle part is searched for separately below, so a message that holds only a piece of the
  // key is caught as well.
  const std::string key = "sk-or-v1-CANARY7f3a9c2e51d84b06";
  testing::TempDir dir;
  // The log goes to a file in dir, which has to stay alive until the file is read and the setting
  // undone near the end.
  set_log_file(dir / "debug.log");

  // The header stands within the first 70 or so characters of the body and the dots push the
  // length past 400. The cut applied to error bodies therefore cannot hide the key by itself.
  const auto echo = [](int status, std::string prefix) {
    return [status, prefix](const HttpRequest& request) {
      return json_reply(prefix + request.header("Authorization") + " " + std::string(500, '.'), status);
    };
  };
  struct Case {
    const char* name;
    std::optional<testing::TlsIdentity> identity;
    std::function<HttpResponse(const HttpRequest&)> handler;
    bool plain = false;
  };
  const std::vector<Case> cases = {
      {"401 echoing the header", certificates().trusted, echo(401, "Incorrect API key provided: ")},
      {"500 echoing the header", certificates().trusted, echo(500, "")},
      {"not JSON echoing the header", certificates().trusted, echo(200, "")},
      {"JSON of the wrong shape", certificates().trusted,
       [](const HttpRequest& r) { return json_reply(R"({"error": ")" + r.header("Authorization") + "\"}"); }},
      {"never answers", certificates().trusted, [](const HttpRequest&) { return hanging(); }},
      {"dropped mid-body", certificates().trusted,
       [](const HttpRequest& r) { return dropped(r.header("Authorization") + "xxxxxxxx", 12); }},
      {"self-signed certificate", certificates().self_signed, echo(200, "")},
      {"plain HTTP endpoint", std::nullopt, echo(200, ""), true},
  };

  // Texts are only collected while output is being captured and are judged afterwards. An
  // assertion failing inside the loop would write its report into the capture.
  std::vector<std::string> texts;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    HttpServer server(c.identity);
    server.route("POST", CHAT_PATH, c.handler);
    const OpenRouterBackend backend(" " + key + " ", "m", quick(ca()), server.url() + CHAT_PATH);
    const auto message = backend_error([&] { backend.complete("s", "u"); });
    // A call that succeeds leaves a marker in place of a message, so the number of texts stays
    // predictable and the check below finds it.
    texts.push_back(message.value_or(std::string("did not fail: ") + c.name));
    for (const HttpRequest& request : server.requests()) {
      // Only the header may carry it.
      texts.push_back(request.target + request.body);
    }
  }
  {
    // The address is HTTPS, so the failure comes from the refused connection and not from the
    // check on the scheme.
    const OpenRouterBackend refused(key, "m", quick(ca()),
                                    "https://127.0.0.1:" + std::to_string(testing::unused_port()) + CHAT_PATH);
    texts.push_back(backend_error([&] { refused.complete("s", "u"); }).value_or("did not fail: refused"));
  }
  // Both captures must be ended before the first assertion below, or its report would not reach
  // the real output.
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The file may be absent when nothing was logged, which counts as an empty log.
  const std::string log = std::filesystem::exists(dir / "debug.log") ? testing::read_file(dir / "debug.log") : "";
  // Comes after the read and before dir is removed, so later tests do not log into a folder that
  // is gone.
  set_log_file({});

  // Eight rows and the refused call give one message each, and six servers add one request each:
  // 15 texts. The self-signed row fails in the handshake and the plain HTTP row before connecting,
  // so those two add no request.
  ASSERT_EQ(texts.size(), cases.size() + 1 + 6);  // six servers got far enough to read a request
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(texts[i].find("did not fail"), std::string::npos) << "case " << i << " did not fail";
    EXPECT_EQ(texts[i].find(key), std::string::npos) << "key leaked in text " << i;
    EXPECT_EQ(texts[i].find("CANARY"), std::string::npos) << "part of the key leaked in text " << i;
  }
  EXPECT_EQ(out.find("CANARY"), std::string::npos) << "key leaked on stdout";
  EXPECT_EQ(err.find("CANARY"), std::string::npos) << "key leaked on stderr";
  EXPECT_EQ(log.find("CANARY"), std::string::npos) << "key leaked in the debug log";
}

// ---------------------------------------------------------------------------------------------------------------
// Picking a backend

TEST(PickAnswerBackend, FollowsTheChoiceAndWhatIsAvailable) {
  HttpServer ollama;
  ollama.route("GET", "/api/tags", json_reply(R"({"models": [{"name": "llama3.1:8b"}]})"));
  const std::string up = ollama.url();
  // Stands for a configured Ollama server that is not running.
  const std::string down = refused_url();

  struct Case {
    const char* name;
    Settings settings;
    const char* want;  // label; the backend's name() matches it, or no backend for "off"
  };
  // Fields left out keep their defaults from Settings. An explicit choice does not fall through:
  // "ollama" with a dead server gives "off" even though a key is set. Only "auto", the default and
  // any unknown word move on, trying the Ollama server first and the key second, and a server
  // without a model name counts as not available.
  const Case cases[] = {
      {"off probes nothing", {.notes_backend = "off", .ollama_url = up, .openrouter_api_key = "k"}, "off"},
      {"ollama when up", {.notes_backend = "ollama", .ollama_url = up, .ollama_model = "llama3.1:8b"}, "ollama"},
      {"ollama when down", {.notes_backend = "ollama", .ollama_url = down, .openrouter_api_key = "k"}, "off"},
      {"ollama without a model name", {.notes_backend = "ollama", .ollama_url = up, .ollama_model = ""}, "off"},
      {"openrouter with a key", {.notes_backend = "openrouter", .ollama_url = up, .openrouter_api_key = "k"},
       "openrouter"},
      {"openrouter with a blank key", {.notes_backend = "openrouter", .openrouter_api_key = "  "}, "off"},
      {"openrouter without a key", {.notes_backend = "openrouter"}, "off"},
      {"auto prefers the local server", {.notes_backend = "auto", .ollama_url = up, .openrouter_api_key = "k"},
       "ollama"},
      {"auto falls back to the key", {.notes_backend = "auto", .ollama_url = down, .openrouter_api_key = "k"},
       "openrouter"},
      {"auto, no model name, a key",
       {.notes_backend = "auto", .ollama_url = up, .ollama_model = "", .openrouter_api_key = "k"},
       "openrouter"},
      {"auto with nothing", {.notes_backend = "auto", .ollama_url = down, .openrouter_api_key = ""}, "off"},
      {"the default choice is auto", {.ollama_url = down, .openrouter_api_key = "k"}, "openrouter"},
      {"unknown choice means auto", {.notes_backend = "cloud", .ollama_url = up}, "ollama"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [backend, label] = pick_answer_backend(c.settings, roomy());
    EXPECT_EQ(label, c.want);
    // The label "off" and a null backend go together, the pair that generated_notes accepts as
    // having nothing to ask.
    if (label == "off") {
      EXPECT_EQ(backend, nullptr);
    } else {
      ASSERT_NE(backend, nullptr);
      EXPECT_EQ(backend->name(), label);
    }
  }
}

TEST(PickAnswerBackend, BuildsBackendsFromTheSettings) {
  HttpServer ollama;
  // The list is empty, so phi3:mini is not installed, and the backend is chosen all the same.
  // Picking only asks whether the server answers, not whether it has the model.
  ollama.route("GET", "/api/tags", json_reply(R"({"models": []})"));
  {
    auto [backend, label] = pick_answer_backend(
        {.notes_backend = "ollama", .ollama_url = ollama.url() + "//", .ollama_model = "phi3:mini"}, roomy());
    ASSERT_EQ(label, "ollama");
    // The picker returns the base type, so the cast is needed to read the fields and also confirms
    // which class was built.
    const auto* chosen = dynamic_cast<const OllamaBackend*>(backend.get());
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(chosen->url, ollama.url());
    EXPECT_EQ(chosen->model, "phi3:mini");
  }
  {
    // No endpoint is given or contacted by the test itself: a key that is not blank is enough for
    // this choice.
    auto [backend, label] = pick_answer_backend(
        {.notes_backend = "openrouter", .openrouter_api_key = " sk-1 ", .openrouter_model = "x/y"}, roomy());
    ASSERT_EQ(label, "openrouter");
    const auto* chosen = dynamic_cast<const OpenRouterBackend*>(backend.get());
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(chosen->api_key, "sk-1");
    EXPECT_EQ(chosen->model, "x/y");
  }
}

TEST(PickAnswerBackend, OffAndEmptyModelNameMakeNoRequest) {
  HttpServer ollama;
  ollama.route("GET", "/api/tags", json_reply(R"({"models": []})"));
  pick_answer_backend({.notes_backend = "off", .ollama_url = ollama.url()}, roomy());
  pick_answer_backend({.notes_backend = "ollama", .ollama_url = ollama.url(), .ollama_model = ""}, roomy());
  // Covers both calls above, as they share one server. Choosing "off" or leaving the model name
  // empty has to be settled before any probe.
  EXPECT_EQ(ollama.connections(), 0u);
}

}  // namespace
}  // namespace qvlf
