#pragma once
// The model hub over HTTP(S), for the fetch: small requests kept in memory, what the hub says of a file before it
// is fetched, and a file's bytes streamed into an open file with the checks a resume needs (a part appended only
// where the file's bytes end, nothing written past a limit). Every failure is a HubError a person can act on.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "asr/hub.h"

namespace qvlf::asr {

struct HubReply {
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names, from the last response of the chain
  std::string body;
  std::string redirect_url;  // where a 3xx answer points, made absolute by curl; empty otherwise
};

// What the hub says about one file before it is fetched.
struct HubFileMetadata {
  std::string commit;      // X-Repo-Commit of the first answer that named one
  std::string etag;        // normalised; the SHA-256 of the content when `linked`
  bool linked = false;     // from X-Linked-Etag: a large file kept on a storage host
  std::uint64_t size = 0;  // 0 when the hub did not say
};

// A size as a header states it: decimal digits only; 0 when it is anything else.
std::uint64_t parse_size(const std::string& text);

class HubClient {  // Thread: one caller; each request has its own connection.
 public:
  // `endpoint`: the hub's base URL without a trailing "/". Keeps a reference to `options`.
  HubClient(const FetchOptions& options, std::string endpoint);

  const std::string& endpoint() const { return _endpoint; }
  const std::string& host() const { return _host; }  // for messages: "huggingface.co"

  // A small request whose body is kept in memory (listings, HEAD).
  HubReply request(const std::string& url, bool head, bool follow);

  // HEAD on a file's resolve URL. Redirects within the hub (a renamed repository, the resolve cache) are walked
  // and the last answer describes the file; a redirect to another host (large files' storage) ends the walk, and
  // that redirect itself carries the file's X-Linked-* headers. Never from https down to http.
  HubFileMetadata metadata(const std::string& url, const std::string& what);

  // How a download into a file ended, when it ended without a transfer error.
  enum class Received {
    whole,         // the body was written (as long as the server made it; the caller checks the size)
    error_status,  // an error status; its body was not written
    misplaced,     // a 206 starting elsewhere than asked: the file was emptied, to be fetched whole
    too_long,      // the body went past the limit; the file holds no more than the limit
    write_failed,  // writing the file failed with `write_errno`
  };
  struct Download {
    long status = 0;
    Received received = Received::whole;
    int write_errno = 0;
  };

  // Streams a file to `into`, appending from `offset` (a Range request when > 0) and writing no byte past `limit`.
  // A 200 to a Range request empties the file first and writes the whole body. Throws HubError on transfer errors
  // (what arrived stays for a resume). `arrived` hears how many bytes of the file are in `into` as they come.
  Download download(const std::string& url, FILE* into, std::uint64_t offset, std::uint64_t limit,
                    const std::string& name, const std::function<void(std::uint64_t)>& arrived);

  static HubError no_room(const std::filesystem::path& dir);
  // Throws the sentence for an HTTP error status about `what` ("model.bin of Systran/faster-whisper-base").
  [[noreturn]] void http_error(long status, const std::string& what) const;

 private:
  const FetchOptions& _options;
  std::string _endpoint;
  std::string _host;
};

}  // namespace qvlf::asr
