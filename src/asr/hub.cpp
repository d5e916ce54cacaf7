#include "asr/hub.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <unistd.h>

#include "asr/disk_space.h"
#include "asr/file_lock.h"
#include "asr/hub_client.h"
#include "base/c_handle.h"
#include "base/json.h"

namespace qvlf::asr {
namespace {

namespace fs = std::filesystem;

using File = Handle<FILE, std::fclose>;
using DigestContext = Handle<EVP_MD_CTX, EVP_MD_CTX_free>;

// What a transcription needs, model.bin last: its presence is what marks the whole model complete.
constexpr const char* MODEL_FILES[] = {"config.json", "preprocessor_config.json", "tokenizer.json",
                                       "vocabulary.txt", "vocabulary.json", "model.bin"};

bool is_hex(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Names that end up as folder or file names in the cache: letters, digits and . _ - only, never "." or "..".
bool is_safe_name(std::string_view s) {
  if (s.empty() || s == "." || s == ".." || s.size() > 200) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
  });
}

void check_repo_id(std::string_view repo_id) {
  const std::size_t slash = repo_id.find('/');
  if (slash == std::string_view::npos || !is_safe_name(repo_id.substr(0, slash)) ||
      !is_safe_name(repo_id.substr(slash + 1)))
    throw HubError("\"" + std::string(repo_id) + "\" is not a model name this program can fetch.");
}

bool env_true(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return false;
  std::string v(value);
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

std::string url_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      char buffer[4];
      std::snprintf(buffer, sizeof buffer, "%%%02X", c);
      out += buffer;
    }
  }
  return out;
}

// "16 bytes", "2.2 kB" below a megabyte, "35.4 MB" from there: a small file's size in MB would read "0.0".
std::string amount(std::uint64_t bytes) {
  char buffer[32];
  if (bytes < 1'000)
    std::snprintf(buffer, sizeof buffer, "%llu bytes", static_cast<unsigned long long>(bytes));
  else if (bytes < 1'000'000)
    std::snprintf(buffer, sizeof buffer, "%.1f kB", static_cast<double>(bytes) / 1e3);
  else
    std::snprintf(buffer, sizeof buffer, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return buffer;
}

// Whole megabytes with thousands separators ("3,290 MB"), rounded up or down.
std::string whole_megabytes(std::uint64_t bytes, bool round_up) {
  const std::string digits = std::to_string(bytes / 1'000'000 + (round_up && bytes % 1'000'000 != 0 ? 1 : 0));
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out + " MB";
}

// What a small file (anything but model.bin) may grow to when the hub did not say its size; the largest
// tokenizer.json of a Whisper model is under 3 MB.
constexpr std::uint64_t SMALL_FILE_CAP_BYTES = 16u << 20;
// Room kept free beyond a fetch's bytes (plus a twentieth of them): the disk is shared with everything else.
constexpr std::uint64_t SPACE_MARGIN_BYTES = 50'000'000;

std::string sha256_hex(FILE* file, const fs::path& path) {
  DigestContext ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw HubError("SHA-256 is unavailable.");
  std::vector<unsigned char> buffer(1 << 20);
  for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), file)) > 0;)
    EVP_DigestUpdate(ctx.get(), buffer.data(), n);
  if (std::ferror(file)) throw HubError("Could not read " + path.string() + " to check it.");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", digest[i]);
    hex += b;
  }
  return hex;
}

// Through a temporary file of its own, so two writers of one file never rename each other's half-written text.
void write_text_atomically(const fs::path& path, const std::string& text) {
  std::string temp = path.string() + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) throw HubError("Could not write " + path.string() + ": " + std::strerror(errno) + ".");
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const bool closed = ::close(fd) == 0;
  std::error_code ec;
  if (written && closed) fs::rename(temp, path, ec);
  if (!written || !closed || ec) {
    fs::remove(temp, ec);
    throw HubError("Could not write " + path.string() + ".");
  }
}

bool is_sha256(std::string_view s) { return s.size() == 64 && is_hex(s); }

// For a blob named by its SHA-256 (<repo>/blobs/<sha>): <repo>/.verified/<sha> holds the size it had when its
// checksum last matched. Kept out of blobs/, which holds only the hub's own names.
fs::path record_of(const fs::path& blob) {
  return blob.parent_path().parent_path() / ".verified" / blob.filename();
}

void record_size(const fs::path& blob, std::uint64_t size) {
  std::error_code ec;
  fs::create_directories(record_of(blob).parent_path(), ec);
  try {
    write_text_atomically(record_of(blob), std::to_string(size));
  } catch (const HubError&) {
    // Without the record the next look checks the checksum again, which is only slower.
  }
}

// Whether a blob named by its SHA-256 still holds that content: its size against the record, or, without one,
// its checksum (then recorded, so later looks cost a stat).
bool blob_matches_name(const fs::path& blob) {
  std::error_code ec;
  const std::uint64_t size = fs::file_size(blob, ec);
  if (ec) return false;
  std::ifstream in(record_of(blob));
  std::string recorded;
  if (in && std::getline(in, recorded) && !recorded.empty()) return recorded == std::to_string(size);
  std::string sum;
  try {
    sum = sha256_file(blob);
  } catch (const HubError&) {
    return false;
  }
  if (sum != blob.filename().string()) return false;
  record_size(blob, size);
  return true;
}

// Points snapshots/<commit>/<name> at the blob, atomically, so the name appears only once it is whole.
void link_into_snapshot(const fs::path& blob, const fs::path& snapshot_file) {
  const fs::path temp = snapshot_file.string() + ".linking";
  std::error_code ec;
  fs::remove(temp, ec);
  fs::create_symlink(fs::path("..") / ".." / "blobs" / blob.filename(), temp, ec);
  if (ec) {
    // Where links are not allowed the hub's tools store real files; so do we.
    fs::copy_file(blob, temp, fs::copy_options::overwrite_existing);
  }
  fs::rename(temp, snapshot_file);
}

struct RemoteFile {
  std::string name;
  std::string etag;
  std::uint64_t size = 0;
  bool lfs = false;  // the etag is the SHA-256 of the content
};

fs::path blob_of(const fs::path& repo_dir, const RemoteFile& file) { return repo_dir / "blobs" / file.etag; }
// Bytes arrive under a temporary name beside the blob; an earlier attempt's bytes are resumed.
fs::path partial_of(const fs::path& repo_dir, const RemoteFile& file) {
  return repo_dir / "blobs" / (file.etag + ".incomplete");
}

// Whether the cache's blob holds the file the hub describes: its size, and its checksum when it has one.
bool blob_whole(const fs::path& blob, const RemoteFile& file) {
  std::error_code ec;
  if (!fs::is_regular_file(blob, ec)) return false;
  const std::uint64_t size = fs::file_size(blob, ec);
  if (ec || (file.size > 0 && size != file.size)) return false;
  return !file.lfs || blob_matches_name(blob);
}

// How much of a file is on disk already: whole, or what an earlier attempt kept. By size only, as a count.
std::uint64_t bytes_on_disk(const fs::path& repo_dir, const RemoteFile& file) {
  std::error_code ec;
  const fs::path blob = blob_of(repo_dir, file);
  const std::uint64_t whole = fs::file_size(blob, ec);
  if (!ec && (file.size == 0 || whole == file.size)) return whole;
  const std::uint64_t partial = fs::file_size(partial_of(repo_dir, file), ec);
  return ec || (file.size > 0 && partial > file.size) ? 0 : partial;
}

// Where fetches of one blob take turns; the hub's own tools lock the same file.
fs::path lock_of(const fs::path& repo_dir, const std::string& etag) {
  return repo_dir.parent_path() / ".locks" / repo_dir.filename() / (etag + ".lock");
}

// The most bytes a file may have: what the hub declared, else a cap for the small files; model.bin of unknown
// size is held only by its checksum and the disk's room.
std::uint64_t size_limit(const RemoteFile& file) {
  if (file.size > 0) return file.size;
  return file.name == "model.bin" ? std::numeric_limits<std::uint64_t>::max() : SMALL_FILE_CAP_BYTES;
}

// Deletes a file whose bytes must not be resumed (refused, or filling the disk), then throws.
[[noreturn]] void discard(const fs::path& partial, const HubError& error) {
  std::error_code ec;
  fs::remove(partial, ec);
  throw error;
}

// The bytes of every file of a model on disk, reported as one running total: at most once per thousandth of the
// total (once per megabyte while the total is unknown), and always when asked.
class Tally {
 public:
  // `kept`: each file's bytes on disk as the fetch starts.
  Tally(std::function<void(const FetchProgress&)> report, const std::vector<std::uint64_t>& sizes,
        std::vector<std::uint64_t> kept)
      : _report(std::move(report)), _have(std::move(kept)) {
    for (const std::uint64_t size : sizes) {
      if (size == 0) {
        _total = 0;  // one unknown size makes the whole unknown
        break;
      }
      _total += size;
    }
  }

  void set(std::size_t file, std::uint64_t have, const std::string& name, bool always = false) {
    _have[file] = have;
    report(name, always);
  }

  void report(const std::string& name, bool always = false) {
    if (!_report) return;
    std::uint64_t done = 0;
    for (const std::uint64_t h : _have) done += h;
    const std::uint64_t step = _total > 0 ? done * 1000 / _total : done / 1'000'000;
    if (!always && step == _last_step) return;
    _last_step = step;
    _report(FetchProgress{name, done, _total});
  }

 private:
  std::function<void(const FetchProgress&)> _report;
  std::vector<std::uint64_t> _have;
  std::uint64_t _total = 0;
  std::uint64_t _last_step = ~std::uint64_t{0};
};

// Fetches one file into the cache; `arrived` hears how many of its bytes are on disk as they come.
void fetch_file(HubClient& client, const std::string& repo_id, const std::string& commit, const RemoteFile& file,
                const fs::path& repo_dir, const FetchOptions& options,
                const std::function<void(std::uint64_t)>& arrived) {
  const fs::path models_dir = repo_dir.parent_path();
  const fs::path blob = blob_of(repo_dir, file);
  const fs::path snapshot_file = repo_dir / "snapshots" / commit / file.name;
  // One fetch of a blob at a time: a second writer of the same .incomplete file would splice into it, or keep
  // appending to it through its descriptor after the first published it.
  const FileLock lock(lock_of(repo_dir, file.etag), [&] {
    if (options.waiting) options.waiting(file.name);
  });
  std::error_code ec;
  // Checked under the lock: whoever held it may have fetched the file just now.
  if (blob_whole(blob, file)) {
    if (!fs::exists(snapshot_file, ec)) link_into_snapshot(blob, snapshot_file);
    return;
  }
  // Too short, too long or not its checksum: fetched again from nothing.
  fs::remove(record_of(blob), ec);
  fs::remove(blob, ec);
  const fs::path partial = partial_of(repo_dir, file);
  const std::uint64_t limit = size_limit(file);
  const std::string url = client.endpoint() + "/" + repo_id + "/resolve/" + commit + "/" + url_encode(file.name);
  const std::string refused = " Nothing of it was kept; try again later.";
  for (int attempt = 0;; ++attempt) {
    std::uint64_t have = fs::is_regular_file(partial, ec) ? fs::file_size(partial, ec) : 0;
    if (ec || have > limit) {
      fs::remove(partial, ec);
      have = 0;
    }
    if (file.size > 0 && have == file.size) break;
    File out(std::fopen(partial.c_str(), have > 0 ? "ab" : "wb"));
    if (!out) {
      const int err = errno;
      if (err == ENOSPC || err == EDQUOT) discard(partial, HubClient::no_room(models_dir));
      throw HubError("Could not save " + file.name + " in " + repo_dir.string() + ": " + std::strerror(err) + ".");
    }
    arrived(have);
    const HubClient::Download got = client.download(url, out.get(), have, limit, file.name, arrived);
    int err = got.received == HubClient::Received::write_failed ? got.write_errno : 0;
    if ((std::fflush(out.get()) != 0 || ::fsync(::fileno(out.get())) != 0) && err == 0) err = errno;
    out.reset();
    if (err == ENOSPC || err == EDQUOT) discard(partial, HubClient::no_room(models_dir));
    if (err != 0)
      throw HubError("Could not save " + file.name + " in " + repo_dir.string() + ": " + std::strerror(err) + ".");
    if (got.received == HubClient::Received::too_long)
      discard(partial, HubError(file.size > 0 ? "The model server at " + client.host() + " sent more of " + file.name +
                                                    " than the " + amount(file.size) + " it announced." + refused
                                              : "The model server at " + client.host() + " sent more than " +
                                                    amount(limit) + " of " + file.name +
                                                    ", far more than such a file holds." + refused));
    if ((got.status == 416 || got.received == HubClient::Received::misplaced) && attempt == 0) {
      // The server will not resume from where our bytes end: start the file again.
      fs::remove(partial, ec);
      continue;
    }
    if (got.received == HubClient::Received::misplaced)
      discard(partial, HubError("The model server at " + client.host() + " sent a part of " + file.name +
                                " other than the one asked for." + refused));
    if (got.status != 200 && got.status != 206) client.http_error(got.status, file.name + " of " + repo_id);
    break;
  }
  const std::uint64_t got = fs::file_size(partial, ec);
  if (ec) throw HubError("Could not read " + partial.string() + " to check it: " + ec.message() + ".");
  if (file.size > 0 && got != file.size)
    // Short without a transfer error: keep the bytes so the next attempt resumes.
    throw HubError("The model server sent " + amount(got) + " of the " + amount(file.size) + " of " + file.name +
                   ". Try again; it will resume where it stopped.");
  if (file.lfs) {
    File in(std::fopen(partial.c_str(), "rb"));
    if (!in) throw HubError("Could not read " + partial.string() + " to check it.");
    if (sha256_hex(in.get(), partial) != file.etag) {
      fs::remove(partial, ec);
      throw HubError("The downloaded " + file.name + " was damaged on the way (its checksum does not match) and "
                     "was discarded. Try again.");
    }
  }
  fs::rename(partial, blob);
  if (file.lfs) record_size(blob, got);
  link_into_snapshot(blob, snapshot_file);
}

// After a snapshot failed to load: takes every file out of it, so it no longer reads as complete, and deletes the
// blobs no checksum vouches for (or whose checksum no longer matches), so they are fetched again. A large file
// whose checksum still matches stays and is linked back without a byte fetched.
void set_aside(const fs::path& snapshot, const FetchOptions& options) {
  const fs::path repo_dir = snapshot.parent_path().parent_path();
  std::error_code ec;
  std::vector<fs::path> entries;
  for (auto it = fs::directory_iterator(snapshot, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    entries.push_back(it->path());
  // model.bin first: without it the snapshot stops reading as complete before anything else goes.
  std::stable_partition(entries.begin(), entries.end(), [](const fs::path& p) { return p.filename() == "model.bin"; });
  for (const fs::path& entry : entries) {
    std::error_code link_ec;
    const fs::path target = fs::read_symlink(entry, link_ec);
    const std::string etag = target.filename().string();
    if (link_ec || target.parent_path().filename() != "blobs" || !is_safe_name(etag)) {
      fs::remove(entry, ec);  // a copy, where links are not allowed
      continue;
    }
    const FileLock lock(lock_of(repo_dir, etag), [&] {
      if (options.waiting) options.waiting(entry.filename().string());
    });
    fs::remove(entry, ec);
    const fs::path blob = repo_dir / "blobs" / etag;
    fs::remove(record_of(blob), ec);
    if (is_sha256(etag) && blob_matches_name(blob)) continue;
    fs::remove(blob, ec);
  }
}

// Fetches every file, model.bin last, reporting the whole model's bytes from `kept` (each file's bytes on disk).
void fetch_files(HubClient& client, const std::string& repo_id, const std::string& commit,
                 const std::vector<RemoteFile>& files, const fs::path& repo_dir, const FetchOptions& options,
                 std::vector<std::uint64_t> kept) {
  std::vector<std::uint64_t> sizes;
  for (const RemoteFile& file : files) sizes.push_back(file.size);
  Tally tally(options.progress, sizes, std::move(kept));
  tally.report(files.front().name, true);  // where this attempt starts: a resumed one counts what it kept
  for (std::size_t i = 0; i < files.size(); ++i) {
    const RemoteFile& file = files[i];
    try {
      fetch_file(client, repo_id, commit, file, repo_dir, options,
                 [&](std::uint64_t have) { tally.set(i, have, file.name); });
    } catch (const fs::filesystem_error& e) {
      tally.set(i, bytes_on_disk(repo_dir, file), file.name, true);
      if (e.code() == std::errc::no_space_on_device) throw HubClient::no_room(repo_dir.parent_path());
      throw HubError("Could not store " + file.name + " in " + repo_dir.string() + ": " + e.code().message() + ".");
    } catch (...) {
      // The last word is what this attempt leaves on disk for the next one.
      tally.set(i, bytes_on_disk(repo_dir, file), file.name, true);
      throw;
    }
    tally.set(i, bytes_on_disk(repo_dir, file), i + 1 < files.size() ? files[i + 1].name : std::string());
  }
  tally.report("", true);
}

}  // namespace

std::string repo_for_size(std::string_view size) {
  if (size.find('/') != std::string_view::npos) return std::string(size);
  return "Systran/faster-whisper-" + std::string(size);
}

std::string repo_folder_name(std::string_view repo_id) {
  std::string out = "models--";
  for (char c : repo_id) {
    if (c == '/') out += "--";
    else out.push_back(c);
  }
  return out;
}

bool is_model_file(std::string_view path_in_repo) {
  return std::any_of(std::begin(MODEL_FILES), std::end(MODEL_FILES),
                     [&](const char* name) { return path_in_repo == name; }) ||
         (path_in_repo.starts_with("vocabulary.") && path_in_repo.find('/') == std::string_view::npos &&
          is_safe_name(path_in_repo));
}

namespace {

// A snapshot's model.bin is there and, when its blob is named by its checksum, still holds that content.
bool model_whole(const fs::path& snapshot) {
  const fs::path model = snapshot / "model.bin";
  std::error_code ec;
  if (!fs::is_regular_file(model, ec)) return false;
  if (!fs::is_symlink(model, ec)) return true;  // a copy, where links are not allowed: no name to check against
  const fs::path blob = fs::canonical(model, ec);
  if (ec) return false;
  return !is_sha256(blob.filename().string()) || blob_matches_name(blob);
}

}  // namespace

std::optional<fs::path> find_snapshot(const fs::path& cache_dir, std::string_view repo_id) {
  std::error_code ec;
  const fs::path repo_dir = cache_dir / repo_folder_name(repo_id);
  const fs::path snapshots = repo_dir / "snapshots";
  std::ifstream ref(repo_dir / "refs" / "main");
  std::string commit;
  if (ref && std::getline(ref, commit) && is_safe_name(commit) && model_whole(snapshots / commit))
    return snapshots / commit;
  for (auto it = fs::directory_iterator(snapshots, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (model_whole(it->path())) return it->path();
  return std::nullopt;
}

std::string sha256_file(const fs::path& path) {
  File in(std::fopen(path.c_str(), "rb"));
  if (!in) throw HubError("Could not read " + path.string() + ".");
  return sha256_hex(in.get(), path);
}

fs::path fetch_snapshot(std::string_view repo_id_view, const fs::path& cache_dir, const FetchOptions& options) {
  const std::string repo_id(repo_id_view);
  check_repo_id(repo_id);
  if (!is_safe_name(options.revision))
    throw HubError("\"" + options.revision + "\" is not a model revision this program can fetch.");
  const fs::path repo_dir = cache_dir / repo_folder_name(repo_id);
  // A snapshot that does not load is set aside at most once per call; the next failure is the caller's.
  bool set_aside_once = false;
  if (options.revision == "main") {
    if (auto local = find_snapshot(cache_dir, repo_id)) {
      if (!options.check) return *local;
      try {
        options.check(*local);
        return *local;
      } catch (const std::exception&) {
        set_aside(*local, options);
        set_aside_once = true;
      }
    }
  }
  if (env_true("HF_HUB_OFFLINE"))
    throw HubError("The speech model " + repo_id + " is not on this computer, and downloads are turned off "
                   "(HF_HUB_OFFLINE is set). Unset it to fetch the model.");

  std::string endpoint = options.endpoint;
  if (endpoint.empty()) {
    const char* env = std::getenv("HF_ENDPOINT");
    endpoint = env && *env ? env : HUB_DEFAULT_ENDPOINT;
  }
  while (endpoint.ends_with('/')) endpoint.pop_back();
  if (!endpoint.starts_with("https://") && !endpoint.starts_with("http://"))
    throw HubError("The model server address \"" + endpoint + "\" is not a web address (HF_ENDPOINT).");
  HubClient client(options, endpoint);

  const HubReply listing =
      client.request(endpoint + "/api/models/" + repo_id + "/revision/" + url_encode(options.revision), false, true);
  if (listing.status != 200) client.http_error(listing.status, repo_id);
  Json info;
  try {
    info = parse_json(listing.body, 32);
  } catch (const Json::exception&) {
    throw HubError("The model server at " + endpoint + " sent a listing of " + repo_id + " that is not JSON.");
  }
  if (!info.is_object() || !info.contains("sha") || !info["sha"].is_string() || !info.contains("siblings") ||
      !info["siblings"].is_array())
    throw HubError("The model server at " + endpoint + " sent a listing of " + repo_id + " without its files.");
  const std::string commit = info["sha"].get<std::string>();
  if (!is_safe_name(commit)) throw HubError("The model server at " + endpoint + " named an odd revision for " + repo_id + ".");
  std::vector<std::string> wanted;
  for (const Json& sibling : info["siblings"])
    if (sibling.is_object() && sibling.contains("rfilename") && sibling["rfilename"].is_string() &&
        is_model_file(sibling["rfilename"].get<std::string>()))
      wanted.push_back(sibling["rfilename"].get<std::string>());
  if (std::find(wanted.begin(), wanted.end(), "model.bin") == wanted.end())
    throw HubError("The model server's " + repo_id + " has no model.bin.");
  // model.bin last, so its arrival means everything else is already in place.
  std::stable_partition(wanted.begin(), wanted.end(), [](const std::string& n) { return n != "model.bin"; });

  std::error_code ec;
  fs::create_directories(repo_dir / "blobs", ec);
  if (!ec) fs::create_directories(repo_dir / "snapshots" / commit, ec);
  if (!ec) fs::create_directories(repo_dir / "refs", ec);
  if (ec) throw HubError("Could not create the model folder " + repo_dir.string() + ": " + ec.message() + ".");

  // Every file's size first, so progress can speak of the whole model.
  std::vector<RemoteFile> files;
  for (const std::string& name : wanted) {
    const HubFileMetadata meta =
        client.metadata(endpoint + "/" + repo_id + "/resolve/" + commit + "/" + url_encode(name), name + " of " + repo_id);
    if (!meta.commit.empty() && meta.commit != commit)
      throw HubError("The model server at " + endpoint + " answered for another revision of " + repo_id + " (" +
                     meta.commit + " instead of " + commit + "). Try again.");
    RemoteFile file;
    file.name = name;
    file.etag = meta.etag;
    file.lfs = meta.linked && file.etag.size() == 64 && is_hex(file.etag);
    file.size = meta.size;
    if (!is_safe_name(file.etag))
      throw HubError("The model server at " + endpoint + " did not identify " + name + " of " + repo_id + ".");
    files.push_back(std::move(file));
  }
  std::vector<std::uint64_t> sizes, kept;
  for (const RemoteFile& file : files) {
    sizes.push_back(file.size);
    kept.push_back(bytes_on_disk(repo_dir, file));
  }
  // Refused before the first byte rather than when the disk is full, hours in.
  std::uint64_t to_fetch = 0;
  for (std::size_t i = 0; i < files.size(); ++i) to_fetch += sizes[i] > kept[i] ? sizes[i] - kept[i] : 0;
  if (to_fetch > 0) {
    const std::uint64_t needed = to_fetch + to_fetch / 20 + SPACE_MARGIN_BYTES;
    const std::optional<std::uint64_t> room =
        options.free_space ? options.free_space(repo_dir) : free_disk_space(repo_dir);
    if (room && *room < needed)
      throw HubError("The speech model " + repo_id + " needs " + whole_megabytes(needed, true) +
                     " of free space in " + cache_dir.string() + ", and " + whole_megabytes(*room, false) +
                     " is free. Free some space and try again.");
  }
  fetch_files(client, repo_id, commit, files, repo_dir, options, std::move(kept));
  if (options.revision != commit) write_text_atomically(repo_dir / "refs" / options.revision, commit);
  const fs::path snapshot = repo_dir / "snapshots" / commit;
  if (options.check) {
    try {
      options.check(snapshot);
    } catch (const std::exception&) {
      if (set_aside_once) throw;
      set_aside(snapshot, options);
      std::vector<std::uint64_t> left;
      for (const RemoteFile& file : files) left.push_back(bytes_on_disk(repo_dir, file));
      fetch_files(client, repo_id, commit, files, repo_dir, options, std::move(left));
      options.check(snapshot);
    }
  }
  return snapshot;
}

fs::path fetch_model(std::string_view size, const fs::path& models_dir, const FetchOptions& options) {
  return fetch_snapshot(repo_for_size(size), models_dir, options);
}

}  // namespace qvlf::asr
