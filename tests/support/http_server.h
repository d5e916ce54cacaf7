#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests: each route answers with a fixed or computed reply, and a reply
// can be made to misbehave (wait, hang, drop the connection mid-body) the way real servers sometimes do.
// Optionally speaks TLS with a certificate from a test CA (see test_certificates.h).
// One connection per request ("Connection: close"); every connection runs on its own thread.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvlf::testing {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;  // path and query as sent
  HttpHeaders headers;
  std::string body;

  // The first header of that name (case-insensitive), or empty.
  std::string header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  HttpHeaders headers{};  // Content-Length and Connection are added by the server
  std::string body;
  std::chrono::milliseconds delay{0};      // wait this long before sending anything
  bool hang = false;                       // read the request, then never answer (until the server stops)
  std::optional<std::size_t> drop_after{}; // promise the whole body, send this many bytes of it, then close
  bool ranges = false;                     // honour "Range: bytes=a-b" / "bytes=a-" with 206 or 416
  // Send this many bytes of the body, then the rest once `release` returns true (asked every few ms; a server
  // that stops gives up). Lets a test look at a client in the middle of a transfer.
  std::optional<std::size_t> hold_after{};
  std::function<bool()> release{};
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

struct TlsIdentity {
  std::filesystem::path certificate;  // PEM, the server's certificate (chain)
  std::filesystem::path private_key;  // PEM
};

class HttpServer {  // Thread: configure routes from the test thread; connections are served on their own threads.
 public:
  // Listens on an ephemeral loopback port at once; plain HTTP, or HTTPS when an identity is given.
  explicit HttpServer(std::optional<TlsIdentity> tls = std::nullopt);
  ~HttpServer();  // stops accepting, wakes hanging replies, joins every thread
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Routes match method and path (query ignored); a later route for the same pair replaces the earlier one.
  // Requests without a route get 404.
  void route(const std::string& method, const std::string& path, HttpResponse response);
  void route(const std::string& method, const std::string& path, HttpHandler handler);

  int port() const;
  std::string url() const;  // "http://127.0.0.1:{port}" or "https://127.0.0.1:{port}", no trailing "/"

  std::vector<HttpRequest> requests() const;  // every request read so far, in arrival order
  std::size_t connections() const;            // connections accepted so far (including failed TLS handshakes)

 private:
  struct Impl;
  std::unique_ptr<Impl> _impl;
};

// A loopback port on which nothing listens (bound, then closed), for refused-connection tests.
int unused_port();

}  // namespace qvlf::testing
