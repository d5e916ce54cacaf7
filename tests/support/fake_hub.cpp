/*
 * Answers a model hub's listing and download requests from files held in memory, by registering
 * routes on a test HTTP server. publish stores the files with one hash each, and the paths and
 * ETags of all later answers come from those two parallel vectors. A large file's resolve path
 * redirects to the storage server; a small one redirects to a cache path on the same server or
 * answers at once. serve_storage, serve_content and declare_size each look a file up by name and
 * replace one route, so they must follow publish, and publishing the same files again undoes them.
 */
#include "support/fake_hub.h"

#include <array>
#include <cstdint>
#include <cstdio>

#include "base/json.h"
#include "support/temp_dir.h"

namespace qvlf::testing {
namespace {

// FIPS 180-4.
constexpr std::array<std::uint32_t, 64> K = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5, 0xd807aa98,
    0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786,
    0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8,
    0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13,
    0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819,
    0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a,
    0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
    0xc67178f2};

// n must stay between 1 and 31, since shifting a 32-bit value by 32 is undefined; the callers here
// pass 2 to 25.
std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

}  // namespace

// Pads a copy of the input to whole 64-byte blocks, then folds each block into the eight words of
// h, which are printed at the end. Empty input still gives one block, made of padding alone.
std::string sha256_hex(std::string_view data) {
  std::array<std::uint32_t, 8> h = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::string message(data);
  const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
  // The marker byte, the zeros and the 8-byte length must end on a block boundary, hence the stop
  // at 56. For "abc" that is 3 + 1 + 52 + 8 = 64 bytes, one block; a 56-byte input has no room
  // left for the length and grows to 128, two blocks.
  message.push_back(static_cast<char>(0x80));
  while (message.size() % 64 != 56) message.push_back('\0');
  // The length counts bits and goes in highest byte first: for "abc" it is 24, so seven zero bytes
  // and then 0x18.
  for (int i = 7; i >= 0; --i) message.push_back(static_cast<char>(bits >> (8 * i)));
  for (std::size_t block = 0; block < message.size(); block += 64) {
    std::array<std::uint32_t, 64> w{};
    // Bytes are joined big-endian. The cast to unsigned char keeps a byte of 0x80 or more from
    // being sign-extended over the bits already shifted in.
    for (int i = 0; i < 16; ++i)
      for (int b = 0; b < 4; ++b)
        w[i] = (w[i] << 8) | static_cast<unsigned char>(message[block + 4 * i + b]);
    for (int i = 16; i < 64; ++i) {
      const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    // The rounds work on a copy because h from before the block is added back afterwards.
    auto v = h;
    for (int i = 0; i < 64; ++i) {
      const std::uint32_t s1 = rotr(v[4], 6) ^ rotr(v[4], 11) ^ rotr(v[4], 25);
      const std::uint32_t ch = (v[4] & v[5]) ^ (~v[4] & v[6]);
      const std::uint32_t t1 = v[7] + s1 + ch + K[i] + w[i];
      const std::uint32_t s0 = rotr(v[0], 2) ^ rotr(v[0], 13) ^ rotr(v[0], 22);
      const std::uint32_t maj = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
      const std::uint32_t t2 = s0 + maj;
      // The whole right-hand side is built from the old v before it is assigned, so the words can
      // shift down one place without temporaries.
      v = {t1 + t2, v[0], v[1], v[2], v[3] + t1, v[4], v[5], v[6]};
    }
    for (int i = 0; i < 8; ++i) h[i] += v[i];
  }
  std::string hex;
  // Zero padding to eight digits keeps leading zeros, so the result is 64 characters for any
  // input; the ninth byte of the buffer holds the terminator.
  for (std::uint32_t x : h) {
    char buffer[9];
    std::snprintf(buffer, sizeof buffer, "%08x", x);
    hex += buffer;
  }
  return hex;
}

// _own_storage is declared before _storage and so is initialised first, which lets _storage take
// its pointer. The hub keeps only a reference to `server` and a pointer to a given `storage`, so
// both must outlive it.
FakeHub::FakeHub(HttpServer& server, std::string repo_id, HubAnswers answers, HttpServer* storage)
    : _server(server),
      _repo(std::move(repo_id)),
      _answers(answers),
      _own_storage(storage ? nullptr : std::make_unique<HttpServer>()),
      _storage(storage ? storage : _own_storage.get()) {}

std::string FakeHub::listing_path() const { return "/api/models/" + _repo + "/revision/main"; }

std::string FakeHub::resolve_path(const std::string& name) const {
  return "/" + _repo + "/resolve/" + COMMIT + "/" + name;
}

std::string FakeHub::resolve_cache_path(const std::string& name) const {
  return "/api/resolve-cache/models/" + _repo + "/" + COMMIT + "/" + name;
}

// The path of a large file comes from its content, so two large files with equal content share one
// path and one route. A name that was not published gives /storage/none.
std::string FakeHub::storage_path(const std::string& name) const {
  for (std::size_t i = 0; i < _files.size(); ++i)
    if (_files[i].name == name) return "/storage/" + _sha256[i];
  return "/storage/none";
}

void FakeHub::publish(const std::vector<FakeHubFile>& files) {
  _files = files;
  // Cleared so that index i means the same file in both vectors after a second publish. A small
  // file is hashed by name, so its ETag stays the same when its content changes.
  _sha256.clear();
  for (const FakeHubFile& f : files) _sha256.push_back(f.lfs ? sha256_hex(f.content) : sha256_hex(f.name));
  Json siblings = Json::array();
  for (const FakeHubFile& f : files) siblings.push_back(Json{{"rfilename", f.name}});
  _server.route("GET", listing_path(),
                HttpResponse{200, {{"Content-Type", "application/json"}},
                             dumps(Json{{"id", _repo}, {"sha", COMMIT}, {"siblings", siblings}})});
  for (std::size_t i = 0; i < files.size(); ++i) {
    const FakeHubFile& f = files[i];
    const std::string resolve = resolve_path(f.name);
    if (f.lfs) {
      // The storage host's address is signed and short-lived; the query is part of it.
      const std::string location = _storage->url() + storage_path(f.name) + "?X-Amz-Expires=3600&X-Amz-Signature=0f1e";
      const HttpHeaders headers = {{"X-Repo-Commit", COMMIT},
                                   {"X-Linked-Etag", "\"" + _sha256[i] + "\""},
                                   {"X-Linked-Size", std::to_string(f.content.size())},
                                   {"ETag", "\"" + _sha256[i] + "\""},
                                   {"Location", location}};
      const HttpResponse found{302, headers, "Found. Redirecting to " + location};
      _server.route("HEAD", resolve, found);
      _server.route("GET", resolve, found);
      HttpResponse content{200, {{"Content-Type", "application/octet-stream"}}, f.content};
      // Set before the route calls, because each of them stores its own copy of the reply.
      content.ranges = true;
      _storage->route("GET", storage_path(f.name), content);
      _storage->route("HEAD", storage_path(f.name), content);
      continue;
    }
    // Small files are named by their git blob id; any 40-hex text serves (here derived from the name).
    const HttpHeaders identified = {{"ETag", "\"" + _sha256[i].substr(0, 40) + "\""},
                                    {"Content-Type", "text/plain; charset=utf-8"}};
    HttpResponse content{200, identified, f.content};
    if (_answers == HubAnswers::direct) {
      content.headers.emplace_back("X-Repo-Commit", COMMIT);
      _server.route("HEAD", resolve, content);
      _server.route("GET", resolve, content);
      continue;
    }
    // The redirect carries the commit and the cache page carries the ETag, so a client has to
    // combine headers from both answers.
    const std::string cached = resolve_cache_path(f.name);
    const HttpResponse redirect{307, {{"X-Repo-Commit", COMMIT}, {"Location", cached}},
                                "Temporary Redirect. Redirecting to " + cached};
    _server.route("HEAD", resolve, redirect);
    _server.route("GET", resolve, redirect);
    _server.route("HEAD", cached, content);
    _server.route("GET", cached, content);
  }
}

// Adds two small files that the folder need not hold, so the listing has names a fetch should
// skip. Only the name model.bin makes a file large; the others are served as small whatever their
// size.
void FakeHub::publish_folder(const std::filesystem::path& dir) {
  std::vector<FakeHubFile> files = {{"README.md", "# not fetched\n", false}, {".gitattributes", "*.bin lfs\n", false}};
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    files.push_back({entry.path().filename().string(), read_file(entry.path()), entry.path().filename() == "model.bin"});
  publish(files);
}

// Replaces only the GET route; a HEAD of the same storage path still gives the reply set by
// publish.
void FakeHub::serve_storage(const std::string& name, HttpResponse response) {
  _storage->route("GET", storage_path(name), std::move(response));
}

void FakeHub::serve_storage(const std::string& name, HttpHandler handler) {
  _storage->route("GET", storage_path(name), std::move(handler));
}

// Replaces only the HEAD answer of the first file with that name; an unknown name changes nothing.
void FakeHub::declare_size(const std::string& name, std::optional<std::uint64_t> size) {
  for (std::size_t i = 0; i < _files.size(); ++i) {
    const FakeHubFile& f = _files[i];
    if (f.name != name) continue;
    if (f.lfs) {
      // The 302 that carries the large file's headers, with the size changed or left out.
      const std::string location = _storage->url() + storage_path(f.name) + "?X-Amz-Expires=3600&X-Amz-Signature=0f1e";
      HttpHeaders headers = {{"X-Repo-Commit", COMMIT},
                             {"X-Linked-Etag", "\"" + _sha256[i] + "\""},
                             {"ETag", "\"" + _sha256[i] + "\""},
                             {"Location", location}};
      if (size) headers.emplace_back("X-Linked-Size", std::to_string(*size));
      _server.route("HEAD", resolve_path(f.name), HttpResponse{302, headers, "Found. Redirecting to " + location});
      return;
    }
    // The server states a HEAD's Content-Length from the body it would send; 0 is what a hub without it means.
    HttpHeaders headers = {{"ETag", "\"" + _sha256[i].substr(0, 40) + "\""},
                           {"Content-Type", "text/plain; charset=utf-8"}};
    if (_answers == HubAnswers::direct) headers.emplace_back("X-Repo-Commit", COMMIT);
    // A size of 5 becomes a body of five spaces, which the server counts into Content-Length: 5
    // but does not send for a HEAD. The body is really allocated, so a huge size costs that much
    // memory.
    _server.route("HEAD", _answers == HubAnswers::direct ? resolve_path(f.name) : resolve_cache_path(f.name),
                  HttpResponse{200, headers, std::string(size.value_or(0), ' ')});
    return;
  }
}

// Replaces the last step of the download and leaves the redirects before it in place. The handler
// is moved from at most once, since the loop returns after the first match.
void FakeHub::serve_content(const std::string& name, HttpHandler handler) {
  for (const FakeHubFile& f : _files) {
    if (f.name != name) continue;
    if (f.lfs)
      _storage->route("GET", storage_path(name), std::move(handler));
    else
      _server.route("GET", _answers == HubAnswers::direct ? resolve_path(name) : resolve_cache_path(name),
                    std::move(handler));
    return;
  }
}

std::vector<HttpRequest> FakeHub::storage_requests(const std::string& name) const {
  std::vector<HttpRequest> out;
  const std::string path = storage_path(name);
  // The redirect adds a query to the storage path, so it is cut off before comparing; a target
  // without "?" is compared whole. HEAD and GET requests both count.
  for (const HttpRequest& r : _storage->requests())
    if (r.target.substr(0, r.target.find('?')) == path) out.push_back(r);
  return out;
}

}  // namespace qvlf::testing
