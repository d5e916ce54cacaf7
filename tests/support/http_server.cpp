/*
 * Serves scripted HTTP replies over plain or TLS sockets on the loopback interface. An acceptor
 * thread hands each connection to a worker, which reads one request, records it, looks up the
 * handler for its method and path, and sends the reply with whatever delay, cut or pause it asks
 * for. Routes, recorded requests, open sockets and the stopping flag are shared by these threads
 * and the test's thread under one mutex. Shutdown sets the flag first, then wakes everything that
 * may be blocked, and joins the acceptor before the workers.
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/c_handle.h"

namespace qvlf::testing {
namespace {

using SslCtx = Handle<SSL_CTX, SSL_CTX_free>;
using Ssl = Handle<SSL, SSL_free>;

// Checked before each read, so the buffer can pass 1 MiB by up to one read of 16384 bytes before
// the connection is given up.
constexpr std::size_t MAX_HEADER_BYTES = 1 << 20;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// A status outside the list still gives a well-formed status line: 418 is sent as "HTTP/1.1 418
// Status".
const char* reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// A writer may be cut off by a client that gave up; that must not kill the test process.
void ignore_sigpipe() {
  // The signal setting belongs to the whole process, so it is made once however many servers are
  // created. Plain sends pass MSG_NOSIGNAL, but SSL_write has no such flag and relies on this.
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// One accepted socket, plain or TLS.
class Stream {
 public:
  // Owns neither the socket nor the session; serve keeps both alive while the stream is in use. A
  // null `ssl` means plain HTTP.
  Stream(int fd, SSL* ssl) : _fd(fd), _ssl(ssl) {}
  // End of stream and errors both come back as -1, as the callers give up on the connection in
  // either case.
  long read(char* buffer, std::size_t size) {
    if (_ssl) {
      const int n = SSL_read(_ssl, buffer, static_cast<int>(size));
      return n > 0 ? n : -1;
    }
    const ssize_t n = ::recv(_fd, buffer, size, 0);
    return n > 0 ? n : -1;
  }
  // A send may take only part of the data, so it goes on with the rest. After false, some of the
  // data may already have been sent.
  bool write(std::string_view data) {
    while (!data.empty()) {
      long n;
      if (_ssl) {
        n = SSL_write(_ssl, data.data(), static_cast<int>(data.size()));
      } else {
        n = ::send(_fd, data.data(), data.size(), MSG_NOSIGNAL);
      }
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int _fd;
  SSL* _ssl;
};

// Gives the first and last byte positions, both inclusive, with the end clamped to the body. With
// a total of 10, "bytes=2-20" gives 2 and 9, "bytes=4-" gives 4 and 9, and "bytes=10-" gives
// nothing, which respond turns into a 416. The suffix form "bytes=-5" is also refused, because its
// dash comes first.
std::optional<std::pair<std::size_t, std::size_t>> parse_range(std::string_view wanted, std::size_t total) {
  // "bytes=a-b" or "bytes=a-"; one range only.
  if (wanted.substr(0, 6) != "bytes=") return std::nullopt;
  wanted.remove_prefix(6);
  const auto dash = wanted.find('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  // stoull throws on text that does not start with a number and on values too large for it; both
  // count as an unusable range.
  try {
    const std::size_t first = std::stoull(std::string(wanted.substr(0, dash)));
    // An empty body would make total - 1 wrap around; the check on `first` below then rejects
    // every range of it.
    std::size_t last = total == 0 ? 0 : total - 1;
    if (dash + 1 < wanted.size()) last = std::min<std::size_t>(last, std::stoull(std::string(wanted.substr(dash + 1))));
    if (first >= total || last < first) return std::nullopt;
    return std::make_pair(first, last);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return {};
}

struct HttpServer::Impl {
  // Fixed after construction
  int listen_fd = -1;
  int wake[2] = {-1, -1};  // a byte here wakes the acceptor for shutdown
  int port = 0;
  SslCtx ssl;

  mutable std::mutex lock;
  // Signals the change of `stopping`, so that delayed, held and hanging replies end early on
  // shutdown.
  std::condition_variable stopped_cv;
  // Guarded by lock
  bool stopping = false;
  std::map<std::pair<std::string, std::string>, HttpHandler> routes;
  std::vector<HttpRequest> seen;
  std::size_t accepted = 0;
  // Sockets whose workers are still busy; the destructor shuts these down to free workers blocked
  // in a read or write.
  std::set<int> open_fds;
  // Finished threads stay here until the destructor joins them.
  std::vector<std::thread> workers;

  std::thread acceptor;  // last: stops before the state it uses

  void accept_loop() {
    for (;;) {
      pollfd p[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      const int ready = ::poll(p, 2, -1);
      {
        std::lock_guard guard(lock);
        // Checked after each wake-up, before any accept. The byte in the pipe is never read, since
        // the loop ends here once the flag is set.
        if (stopping) return;
      }
      if (ready <= 0 || !(p[0].revents & POLLIN)) continue;
      const int fd = ::accept(listen_fd, nullptr, nullptr);
      if (fd < 0) continue;
      std::lock_guard guard(lock);
      ++accepted;
      // The socket is registered before its worker starts, so the erase at the end of serve always
      // finds it.
      open_fds.insert(fd);
      workers.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Sleeps up to `time`; false when the server is stopping.
  bool wait(std::chrono::milliseconds time) {
    std::unique_lock guard(lock);
    // wait_for returns the value of the predicate, so a plain timeout gives false and is turned
    // into true here.
    return !stopped_cv.wait_for(guard, time, [this] { return stopping; });
  }

  // Owns the socket from accept to close. When the TLS handshake fails the session is dropped and
  // the conversation skipped, but the socket is still unregistered and closed.
  void serve(int fd) {
    Ssl session;
    if (ssl) {
      session.reset(SSL_new(ssl.get()));
      SSL_set_fd(session.get(), fd);
      if (SSL_accept(session.get()) != 1) session.reset();
    }
    if (!ssl || session) {
      Stream stream(fd, session.get());
      converse(stream);
      // Sends the TLS close notice, which needs the socket still open for writing, so it comes
      // before the shutdown below.
      if (session) SSL_shutdown(session.get());
    }
    ::shutdown(fd, SHUT_RDWR);
    {
      // Unregistered before the close: once closed, the number may be given to another socket, and
      // the destructor could then shut down the wrong one.
      std::lock_guard guard(lock);
      open_fds.erase(fd);
    }
    ::close(fd);
  }

  // Reads one request and answers it. A malformed request line, an unreadable Content-Length, an
  // oversized head or an early end of input closes the connection with no reply and leaves no
  // entry in `seen`.
  void converse(Stream& stream) {
    std::string data;
    char buffer[16384];
    std::size_t end;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      if (data.size() > MAX_HEADER_BYTES) return;
      const long n = stream.read(buffer, sizeof buffer);
      if (n <= 0) return;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    HttpRequest request;
    std::string_view head(data.data(), end);
    const auto line_end = head.find("\r\n");
    const std::string_view request_line = head.substr(0, line_end);
    const auto sp1 = request_line.find(' ');
    const auto sp2 = request_line.find(' ', sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return;
    request.method = std::string(request_line.substr(0, sp1));
    // "GET /a?x=1 HTTP/1.1" gives the method GET and the target /a?x=1; the query is cut off only
    // for the route lookup, so handlers still see it.
    request.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      auto next = head.find("\r\n", pos);
      if (next == std::string_view::npos) next = head.size();
      const std::string_view line = head.substr(pos, next - pos);
      const auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        request.headers.emplace_back(std::string(line.substr(0, colon)), trim(line.substr(colon + 1)));
      }
      pos = next + 2;
    }
    std::size_t length = 0;
    try {
      const std::string declared = request.header("Content-Length");
      if (!declared.empty()) length = std::stoull(declared);
    } catch (const std::exception&) {
      return;
    }
    // A client that sends this header may hold its body back until it gets the interim reply, so
    // this must come before the body is read.
    if (iequals(request.header("Expect"), "100-continue") && !stream.write("HTTP/1.1 100 Continue\r\n\r\n")) return;
    // The reads above may have gone past the blank line, so those bytes start the body. The resize
    // below drops anything beyond the declared length.
    request.body = data.substr(end + 4);
    while (request.body.size() < length) {
      const long n = stream.read(buffer, sizeof buffer);
      if (n <= 0) return;
      request.body.append(buffer, static_cast<std::size_t>(n));
    }
    request.body.resize(length);

    HttpHandler handler;
    {
      // The handler is copied out and called without the lock, so it may itself call route or
      // requests on this server, and a slow one does not hold up other connections. Handlers run
      // on connection threads and can overlap, so state they share needs its own guard.
      std::lock_guard guard(lock);
      // Recorded before the lookup, so requests that end in a 404 are listed too, and a request is
      // visible before its reply starts.
      seen.push_back(request);
      const std::string path = request.target.substr(0, request.target.find('?'));
      if (const auto found = routes.find({request.method, path}); found != routes.end()) handler = found->second;
    }
    HttpResponse response;
    if (handler) {
      response = handler(request);
    } else {
      response.status = 404;
      response.body = "no route";
    }
    respond(stream, request, response);
  }

  // Applies the reply's options in a fixed order: delay, hang, range, head, then body. If both are
  // set, drop_after wins over hold_after.
  void respond(Stream& stream, const HttpRequest& request, HttpResponse response) {
    if (response.delay.count() > 0 && !wait(response.delay)) return;
    if (response.hang) {
      std::unique_lock guard(lock);
      stopped_cv.wait(guard, [this] { return stopping; });
      return;
    }
    std::string body = std::move(response.body);
    HttpHeaders extra;
    if (response.ranges) {
      extra.emplace_back("Accept-Ranges", "bytes");
      const std::string wanted = request.header("Range");
      // Only a plain 200 is cut to a range; an error or redirect set by the test goes out
      // unchanged.
      if (!wanted.empty() && response.status == 200) {
        const std::size_t total = body.size();
        if (const auto range = parse_range(wanted, total)) {
          response.status = 206;
          extra.emplace_back("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                                  std::to_string(range->second) + "/" + std::to_string(total));
          // Both ends are inclusive, hence the + 1: positions 2 to 5 of 10 bytes send 4 bytes
          // under "bytes 2-5/10".
          body = body.substr(range->first, range->second - range->first + 1);
        } else {
          response.status = 416;
          extra.emplace_back("Content-Range", "bytes */" + std::to_string(total));
          body.clear();
        }
      }
    }
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) + "\r\n";
    for (const auto& [key, value] : response.headers) head += key + ": " + value + "\r\n";
    for (const auto& [key, value] : extra) head += key + ": " + value + "\r\n";
    // Counted after the range is cut but before any drop, so a client whose transfer is dropped
    // midway can tell that bytes are missing.
    head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    if (!stream.write(head)) return;
    // Stops only after the head is written, so a HEAD states the same Content-Length as a GET with
    // this reply.
    if (request.method == "HEAD") return;
    if (response.drop_after) {
      stream.write(std::string_view(body).substr(0, std::min(*response.drop_after, body.size())));
      return;
    }
    // Without a `release` function the pause is ignored and the body goes out in one piece.
    // `release` is called on the connection's thread.
    if (response.hold_after && response.release) {
      const std::size_t first = std::min(*response.hold_after, body.size());
      if (!stream.write(std::string_view(body).substr(0, first))) return;
      while (!response.release())
        if (!wait(std::chrono::milliseconds(5))) return;
      stream.write(std::string_view(body).substr(first));
      return;
    }
    stream.write(body);
  }
};

HttpServer::HttpServer(std::optional<TlsIdentity> tls) : _impl(std::make_unique<Impl>()) {
  ignore_sigpipe();
  if (tls) {
    _impl->ssl.reset(SSL_CTX_new(TLS_server_method()));
    if (!_impl->ssl ||
        SSL_CTX_use_certificate_chain_file(_impl->ssl.get(), tls->certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(_impl->ssl.get(), tls->private_key.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("test server: cannot load the TLS identity " + tls->certificate.string());
    }
  }
  if (::pipe2(_impl->wake, O_CLOEXEC) != 0) throw std::runtime_error("test server: pipe() failed");
  _impl->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (_impl->listen_fd < 0) throw std::runtime_error("test server: socket() failed");
  const int yes = 1;
  ::setsockopt(_impl->listen_fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, which getsockname then reads back into `address`.
  address.sin_port = 0;
  socklen_t size = sizeof address;
  if (::bind(_impl->listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(_impl->listen_fd, 64) != 0 ||
      ::getsockname(_impl->listen_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(_impl->listen_fd);
    ::close(_impl->wake[0]);
    ::close(_impl->wake[1]);
    throw std::runtime_error("test server: cannot listen on 127.0.0.1");
  }
  _impl->port = ntohs(address.sin_port);
  // Started last, when the sockets, port and TLS context are set; the thread reads those without
  // the lock. The raw pointer stays valid because the destructor joins the thread before _impl is
  // freed.
  _impl->acceptor = std::thread([impl = _impl.get()] { impl->accept_loop(); });
}

// The order matters: the flag is set before anything is woken, or a woken thread could see it
// unset and go back to waiting. The listening socket and pipe are closed only after the acceptor,
// which polls them, has ended.
HttpServer::~HttpServer() {
  {
    std::lock_guard guard(_impl->lock);
    _impl->stopping = true;
    // Wakes workers blocked in a read on a client that never finishes its request.
    for (const int fd : _impl->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  _impl->stopped_cv.notify_all();
  const char byte = 0;
  (void)!::write(_impl->wake[1], &byte, 1);
  _impl->acceptor.join();
  ::close(_impl->listen_fd);
  ::close(_impl->wake[0]);
  ::close(_impl->wake[1]);
  std::vector<std::thread> workers;
  {
    // No new workers can appear once the acceptor is joined. They are moved out and joined without
    // the lock, because serve needs it to unregister its socket; joining while holding it would
    // deadlock.
    std::lock_guard guard(_impl->lock);
    workers.swap(_impl->workers);
  }
  for (auto& worker : workers) worker.join();
}

void HttpServer::route(const std::string& method, const std::string& path, HttpResponse response) {
  // Each request gets its own copy of the stored reply, so respond can move the body out of it.
  route(method, path, [response = std::move(response)](const HttpRequest&) { return response; });
}

void HttpServer::route(const std::string& method, const std::string& path, HttpHandler handler) {
  // Routes may change while the server runs; a request that has already been looked up keeps its
  // old handler.
  std::lock_guard guard(_impl->lock);
  _impl->routes[{method, path}] = std::move(handler);
}

int HttpServer::port() const { return _impl->port; }

std::string HttpServer::url() const {
  return std::string(_impl->ssl ? "https" : "http") + "://127.0.0.1:" + std::to_string(_impl->port);
}

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard guard(_impl->lock);
  return _impl->seen;
}

std::size_t HttpServer::connections() const {
  std::lock_guard guard(_impl->lock);
  return _impl->accepted;
}

// The zeroed address asks for any free port, which is read back before the socket closes. The
// socket is bound but never listens.
int unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace qvlf::testing
