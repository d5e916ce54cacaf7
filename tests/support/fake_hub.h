#pragma once
// The public model hub's endpoints on a loopback HttpServer, for fetch tests, answering as the real hub does:
// - the revision listing;
// - HEAD and GET on /{repo}/resolve/{commit}/{file}: a small file answers 307 with a relative Location to
//   /api/resolve-cache/models/{repo}/{commit}/{file} (X-Repo-Commit, no ETag), and that page answers 200 with the
//   ETag and Content-Length; or, in the older manner, 200 with both at once;
// - a large file (model.bin) answers 302 to a second server, the storage host, with X-Repo-Commit, X-Linked-Etag
//   (the SHA-256) and X-Linked-Size on the 302 itself; the storage host honours Range.
#include <filesystem>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_server.h"

namespace qvlf::testing {

struct FakeHubFile {
  std::string name;     // path in the repository
  std::string content;
  bool lfs = false;     // served through storage with its SHA-256 as the ETag
};

// How the hub answers a HEAD or GET of a small file.
enum class HubAnswers {
  through_resolve_cache,  // 307 to the resolve cache, as it does now
  direct,                 // 200 with the ETag at once, as it did before
};

class FakeHub {
 public:
  static constexpr const char* COMMIT = "9f1c2b3a4d5e6f708192a3b4c5d6e7f809a1b2c3";

  // Large files are sent to `storage`; without one the hub runs its own plain-HTTP storage host.
  FakeHub(HttpServer& server, std::string repo_id, HubAnswers answers = HubAnswers::through_resolve_cache,
          HttpServer* storage = nullptr);

  // Routes the listing and every file (files not in the model set are listed too, to be skipped).
  void publish(const std::vector<FakeHubFile>& files);
  // Every file of a model folder; model.bin as a large file.
  void publish_folder(const std::filesystem::path& dir);

  // The storage path a large file redirects to, and a way to make it misbehave.
  std::string storage_path(const std::string& name) const;
  void serve_storage(const std::string& name, HttpResponse response);
  void serve_storage(const std::string& name, HttpHandler handler);
  // What a HEAD of a file says of its size (X-Linked-Size for a large file, Content-Length for a small one;
  // nullopt: nothing), while a GET still sends the content. Call after publish.
  void declare_size(const std::string& name, std::optional<std::uint64_t> size);
  // Answers the GET that sends a file's content (the storage host's for a large file, the one the resolve
  // redirect leads to for a small one). Call after publish.
  void serve_content(const std::string& name, HttpHandler handler);
  // Requests that reached the storage path of a file.
  std::vector<HttpRequest> storage_requests(const std::string& name) const;
  HttpServer& storage() { return *_storage; }

  std::string listing_path() const;
  // /{repo}/resolve/{commit}/{name}, and where a small file's resolve redirects to.
  std::string resolve_path(const std::string& name) const;
  std::string resolve_cache_path(const std::string& name) const;
  const std::string& repo_id() const { return _repo; }

 private:
  HttpServer& _server;
  std::string _repo;
  HubAnswers _answers;
  std::unique_ptr<HttpServer> _own_storage;
  HttpServer* _storage;
  std::vector<FakeHubFile> _files;
  std::vector<std::string> _sha256;  // of each file, in _files order
};

// Lower-case hex SHA-256 (a plain implementation, independent of the product's).
std::string sha256_hex(std::string_view data);

}  // namespace qvlf::testing
