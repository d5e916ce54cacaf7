/*
 * Talks to the hub through libcurl, giving each request a fresh handle set up by make(). Small
 * requests gather headers and body in a HubReply; metadata() sends them as HEADs and walks
 * redirects by hand, so it can read the headers of every hop. download() streams a body through
 * on_file_data, which decides at the first chunk whether the bytes may be appended. The two share
 * a Sink, because curl reports a stop by the callback as a bare write error and the reason has to
 * travel beside it. Transfer failures become HubErrors in transfer_error, HTTP statuses in
 * http_error.
 */
#include "asr/hub_client.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include "base/c_handle.h"

namespace qvlf::asr {
namespace {

namespace fs = std::filesystem;

using CurlEasy = Handle<CURL, curl_easy_cleanup>;
using CurlList = Handle<curl_slist, curl_slist_free_all>;
using CurlUrl = Handle<CURLU, curl_url_cleanup>;

// An ETag as the cache names blobs: without quotes or a weak marker.
std::string normalise_etag(std::string etag) {
  // The weak marker goes first, or the quote test would see the W: W/"abc" becomes "abc", then
  // abc. A lone quote character is left as it is.
  if (etag.starts_with("W/")) etag.erase(0, 2);
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  return etag;
}

// The hub answers a metadata request with a chain this long at most (a renamed repository, then the resolve
// cache); more means a loop.
constexpr int MAX_METADATA_HOPS = 5;

// Any other 3xx, such as 304, makes metadata() take the reply as its final answer.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Scheme, host and port of an absolute URL, as curl reads it: two URLs with the same origin are the same server.
struct Origin {
  std::string scheme, host, port;
  // Comparing member by member is enough because origin_of lower-cases the parts and fills in the
  // port: an https URL without a port equals the same one with :443.
  bool operator==(const Origin&) const = default;
};

// No scheme is guessed, so a relative or empty URL gives nullopt. metadata() relies on that to
// refuse a redirect that names no readable target.
std::optional<Origin> origin_of(const std::string& url) {
  CurlUrl handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which, unsigned int flags) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(handle.get(), which, &text, flags) != CURLUE_OK) return std::nullopt;
    // curl allocates the part and wants it back through curl_free, hence the copy first.
    std::string out(text);
    curl_free(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  // Without this flag curl reports an error for a URL that names no port, and ordinary addresses
  // would have no origin.
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return Origin{*scheme, *host, *port};
}

// The settings all transfers share; callers add their own headers, callbacks and range. curl
// copies the strings it is given here, so url need not outlive the call.
CurlEasy make(const FetchOptions& options, const std::string& url, bool follow) {
  CurlEasy curl(curl_easy_init());
  if (!curl) throw HubError("Could not start a download (out of memory).");
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps curl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Only the web, and never from https down to plain http when following a redirect.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, url.starts_with("https:") ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_s);
  // The two settings work as a pair. No limit is set on the whole transfer, so a large file on a
  // slow line may take hours as long as bytes keep coming.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, options.stall_timeout_s);
  return curl;
}

// Builds the error for the caller to throw. An empty name marks a small request, which leaves
// nothing on disk, so its message does not promise a resume.
HubError transfer_error(const std::string& host, CURLcode rc, const std::string& name) {
  const std::string detail = curl_easy_strerror(rc);
  const std::string resume = name.empty() ? " Try again." : " Try again; it will resume where it stopped.";
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return HubError("Could not reach the model server at " + host +
                      ". Check the internet connection and try again.");
    case CURLE_OPERATION_TIMEDOUT:
      return HubError("The model server at " + host + " stopped sending" +
                      (name.empty() ? std::string(".") : " " + name + ".") + resume);
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CONNECT_ERROR:
      return HubError("Could not verify the identity of the model server at " + host + " (" + detail +
                      "). The download was not attempted.");
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HubError("The model server at " + host + " sent" + (name.empty() ? std::string() : " " + name) +
                      " to an address this program does not fetch from (only https, never down to http). "
                      "The download was refused.");
    case CURLE_TOO_MANY_REDIRECTS:
      return HubError("The model server at " + host + " redirected" + (name.empty() ? std::string() : " " + name) +
                      " too many times. Try again later.");
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return HubError("The connection to the model server at " + host + " dropped" +
                      (name.empty() ? std::string(".") : " while fetching " + name + ".") + resume);
    default:
      return HubError("The download from " + host + " failed: " + detail + "." + resume);
  }
}

// Where a download's bytes go, and why it was stopped.
struct Sink {
  CURL* curl;
  FILE* file;
  const std::function<void(std::uint64_t)>* arrived;
  // Set back to 0 by empty_file when the body has to replace what the file held.
  std::uint64_t offset;  // where the body's first byte goes in the file
  // Counts the kept bytes too: with offset 100 and limit 200, this transfer may add 100.
  std::uint64_t limit;   // bytes the file may hold
  // Bytes of this transfer alone; the file's length so far is offset + written.
  std::uint64_t written = 0;
  bool started = false;
  HubClient::Received received = HubClient::Received::whole;  // why the transfer was stopped, when it was
  int write_errno = 0;
};

// curl hands over one complete header line per call, so nothing has to be pieced together.
// Returning anything but the full byte count would abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* reply = static_cast<HubReply*>(user);
  std::string line(data, size * count);
  if (line.starts_with("HTTP/")) reply->headers.clear();  // a new response in a redirect chain
  if (auto colon = line.find(':'); colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.pop_back();
    // A header sent twice in one response keeps its last value.
    reply->headers[name] = value;
  }
  return size * count;
}

// Returning 0 makes curl fail with a write error, which request() throws as a HubError. The cap is
// 64 MiB, checked before the chunk is added.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* reply = static_cast<HubReply*>(user);
  // Listings are small; a huge answer is not one.
  if (reply->body.size() + size * count > (64u << 20)) return 0;
  reply->body.append(data, size * count);
  return size * count;
}

// Where a 206's body starts in the file, from its Content-Range ("bytes 100-199/200"); nullopt when unreadable.
std::optional<std::uint64_t> range_start(CURL* curl) {
  // Request -1 means the last response of a redirect chain, the one whose body is arriving.
  curl_header* header = nullptr;
  if (curl_easy_header(curl, "Content-Range", 0, CURLH_HEADER, -1, &header) != CURLHE_OK || !header)
    return std::nullopt;
  std::string_view value(header->value);
  if (!value.starts_with("bytes ")) return std::nullopt;
  value.remove_prefix(6);
  const std::size_t dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::uint64_t start = parse_size(std::string(value.substr(0, dash)));
  // parse_size gives 0 for unreadable text as well, so a start of 0 counts only when the text is
  // exactly "0".
  if (start == 0 && value.substr(0, dash) != "0") return std::nullopt;
  return start;
}

// Flushing comes first, so that no buffered bytes land in the file after the cut; seeking back
// comes last, since writing on at the old position would leave a gap at the front. On failure the
// reason is left in the sink and the caller stops the transfer.
bool empty_file(Sink& sink) {
  if (std::fflush(sink.file) != 0 || ::ftruncate(::fileno(sink.file), 0) != 0 ||
      std::fseek(sink.file, 0, SEEK_SET) != 0) {
    sink.received = HubClient::Received::write_failed;
    sink.write_errno = errno ? errno : EIO;
    return false;
  }
  sink.offset = 0;
  return true;
}

std::size_t on_file_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  // Decided at the first chunk because the status and Content-Range are known by then and nothing
  // has been written yet.
  if (!sink->started) {
    sink->started = true;
    long status = 0;
    curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
    // An error page must not end up in the model file; bytes kept from an earlier attempt stay
    // untouched.
    if (status != 200 && status != 206) {
      sink->received = HubClient::Received::error_status;
      return 0;
    }
    // A 200 is the whole file; a 206 says where its part starts. Only a part starting where our bytes end may
    // be appended: anything else would splice two places of the file into one of the right size.
    const std::optional<std::uint64_t> start = status == 200 ? 0 : range_start(sink->curl);
    // With 100 bytes kept, a 206 from 100 is appended; a 200 starts at 0, so the file is emptied
    // and takes the whole body; a 206 from 50, or one without a readable start, empties the file
    // and stops. An empty optional never equals the offset.
    if (start != sink->offset) {
      if (!empty_file(*sink)) return 0;
      if (status == 206) {
        sink->received = HubClient::Received::misplaced;
        return 0;
      }
    }
  }
  // Tested before writing, so a chunk that would cross the limit is refused whole. With offset
  // 100, 50 written and limit 200, a chunk of 50 passes and one of 51 stops the transfer.
  if (sink->offset + sink->written + n > sink->limit) {
    sink->received = HubClient::Received::too_long;
    return 0;
  }
  if (std::fwrite(data, 1, n, sink->file) != n) {
    sink->received = HubClient::Received::write_failed;
    sink->write_errno = errno ? errno : EIO;
    return 0;
  }
  sink->written += n;
  // Reports the file's total, not the chunk: offset 100 with 50 written gives 150.
  if (*sink->arrived) (*sink->arrived)(sink->offset + sink->written);
  return n;
}

}  // namespace

// The digit test comes first because stoull would accept leading blanks and a sign, turning "-1"
// into a huge number. A number too large for 64 bits also gives 0, which callers read as unknown.
std::uint64_t parse_size(const std::string& text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
  try {
    return std::stoull(text);
  } catch (const std::exception&) {
    return 0;
  }
}

HubClient::HubClient(const FetchOptions& options, std::string endpoint)
    : _options(options), _endpoint(std::move(endpoint)) {
  _host = _endpoint;
  if (auto p = _host.find("://"); p != std::string::npos) _host.erase(0, p + 3);
  if (auto p = _host.find('/'); p != std::string::npos) _host.erase(p);
}

// Throws on transfer failures alone; an HTTP error status is returned in the reply for the caller
// to judge.
HubReply HubClient::request(const std::string& url, bool head, bool follow) {
  CurlEasy curl = make(_options, url, follow);
  HubReply reply;
  // Asks for the bytes uncompressed, so that Content-Length is the length of the content itself.
  // curl keeps a pointer to this list, which must live until the transfer is over.
  CurlList headers(curl_slist_append(nullptr, "Accept-Encoding: identity"));
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  if (head) curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &reply);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply);
  const CURLcode rc = curl_easy_perform(curl.get());
  if (rc != CURLE_OK) throw transfer_error(_host, rc, "");
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
  // curl fills this in when it was told not to follow. The text belongs to the handle, so it is
  // copied before the handle goes.
  char* location = nullptr;
  if (curl_easy_getinfo(curl.get(), CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
    reply.redirect_url = location;
  return reply;
}

HubFileMetadata HubClient::metadata(const std::string& url, const std::string& what) {
  HubFileMetadata meta;
  std::string current = url;
  // Ends by return or throw. Five requests are made at most: a fifth answer that still redirects
  // within the same origin throws.
  for (int hop = 0;; ++hop) {
    const HubReply reply = request(current, true, false);
    // A missing header reads as empty text, which then becomes an empty etag or size 0. Keys must
    // be lower-case, as on_header stores them.
    auto header = [&](const char* key) {
      auto it = reply.headers.find(key);
      return it == reply.headers.end() ? std::string() : it->second;
    };
    // The first hop that names a commit wins; later ones do not replace it.
    if (meta.commit.empty()) meta.commit = header("x-repo-commit");
    bool final_answer = true;
    if (is_redirect(reply.status)) {
      const std::optional<Origin> from = origin_of(current);
      const std::optional<Origin> to = origin_of(reply.redirect_url);
      if (!from || !to)
        throw HubError("The model server at " + _host + " sent " + what + " to an address that cannot be read.");
      if (from->scheme == "https" && to->scheme != "https")
        throw HubError("The model server at " + _host + " sent " + what +
                       " to an unencrypted address. The download was refused.");
      // A redirect to another origin is not followed: final_answer stays true and this reply's own
      // headers describe the file.
      if (*to == *from) {
        if (hop + 1 >= MAX_METADATA_HOPS)
          throw HubError("The model server at " + _host + " redirected " + what + " too many times. Try again later.");
        current = reply.redirect_url;
        final_answer = false;
      }
    } else if (reply.status >= 400) {
      http_error(reply.status, what);
    }
    if (!final_answer) continue;
    const std::string linked = normalise_etag(header("x-linked-etag"));
    meta.linked = !linked.empty();
    meta.etag = meta.linked ? linked : normalise_etag(header("etag"));
    meta.size = parse_size(header("x-linked-size"));
    // A redirect's Content-Length is the length of its own little body, not the file's.
    if (meta.size == 0 && reply.status >= 200 && reply.status < 300) meta.size = parse_size(header("content-length"));
    return meta;
  }
}

// For offset 0 the file should be empty and positioned at its start, since a 200 is then written
// without emptying it first. Written bytes may still sit in the stream's buffer on return.
HubClient::Download HubClient::download(const std::string& url, FILE* into, std::uint64_t offset, std::uint64_t limit,
                  const std::string& name, const std::function<void(std::uint64_t)>& arrived) {
  CurlEasy curl = make(_options, url, true);
  Sink sink{curl.get(), into, &arrived, offset, limit};
  CurlList headers(curl_slist_append(nullptr, "Accept-Encoding: identity"));
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  // An open-ended range: offset 100 asks for "100-", everything from byte 100 on.
  if (offset > 0) curl_easy_setopt(curl.get(), CURLOPT_RANGE, (std::to_string(offset) + "-").c_str());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &on_file_data);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
  const CURLcode rc = curl_easy_perform(curl.get());
  Download out;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &out.status);
  // Both tests matter: the code says a callback stopped the transfer, and the sink says why. A
  // write error without a recorded reason is thrown below like any other failure.
  if (rc == CURLE_WRITE_ERROR && sink.received != Received::whole) {
    out.received = sink.received;
    out.write_errno = sink.write_errno;
    return out;
  }
  if (rc != CURLE_OK) throw transfer_error(_host, rc, name);
  // An error answer with an empty body can also end here as `whole`, because on_file_data had no
  // bytes to judge, so status has to be checked too.
  return out;
}

HubError HubClient::no_room(const fs::path& dir) {
  return HubError("There is no room left on the disk for the speech model in " + dir.string() +
                  ". Free some space and try again.");
}

void HubClient::http_error(long status, const std::string& what) const {
  if (status == 404)
    throw HubError("The model server at " + _host + " has no " + what + " (HTTP 404).");
  if (status == 401 || status == 403)
    throw HubError("The model server at " + _host + " refused access to " + what + " (HTTP " +
                   std::to_string(status) + ").");
  if (status == 429)
    throw HubError("The model server at " + _host + " is turning requests away for now (HTTP 429). Try again later.");
  if (status >= 500)
    throw HubError("The model server at " + _host + " had a problem (HTTP " + std::to_string(status) +
                   "). Try again later.");
  // Takes whatever the cases above leave, such as a 416 to a range request.
  throw HubError("The model server at " + _host + " answered HTTP " + std::to_string(status) + " for " + what + ".");
}

}  // namespace qvlf::asr
