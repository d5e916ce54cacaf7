#pragma once
// The public model hub's endpoints on a loopback HttpServer, for fetch tests: the revision listing, HEAD and GET on
// /{repo}/resolve/{commit}/{file} (large files answered with X-Linked-Etag = SHA-256 and a redirect to a storage
// path that honours Range), as the real hub answers them.
#include <filesystem>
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

class FakeHub {
 public:
  static constexpr const char* COMMIT = "9f1c2b3a4d5e6f708192a3b4c5d6e7f809a1b2c3";

  FakeHub(HttpServer& server, std::string repo_id);

  // Routes the listing and every file (files not in the model set are listed too, to be skipped).
  void publish(const std::vector<FakeHubFile>& files);
  // Every file of a model folder; model.bin as a large file.
  void publish_folder(const std::filesystem::path& dir);

  // The storage path a large file redirects to, and a way to make it misbehave.
  std::string storage_path(const std::string& name) const;
  void serve_storage(const std::string& name, HttpResponse response);
  // Requests that reached the storage path of a file.
  std::vector<HttpRequest> storage_requests(const std::string& name) const;

  std::string listing_path() const;
  const std::string& repo_id() const { return _repo; }

 private:
  HttpServer& _server;
  std::string _repo;
  std::vector<FakeHubFile> _files;
  std::vector<std::string> _sha256;  // of each file, in _files order
};

// Lower-case hex SHA-256 (a plain implementation, independent of the product's).
std::string sha256_hex(std::string_view data);

}  // namespace qvlf::testing
