#pragma once
// Fetching converted Whisper models from the public model hub into a cache folder laid out as the hub's own tools
// lay it out, so either side reads what the other wrote:
//   <cache>/models--Systran--faster-whisper-base/{blobs/<etag>, snapshots/<commit>/<file> -> ../../blobs/<etag>,
//   refs/main}
// A file appears in a snapshot only once it is complete and verified, so "model.bin present" means "model complete".
// Fetches of one file take turns through <cache>/.locks/<repo folder>/<etag>.lock, as the hub's own tools do, so
// the window, the command-line tool and those tools can share one cache. For a blob whose name is its SHA-256,
// <repo folder>/.verified/<sha> records the size it had when its checksum last matched.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qvlf::asr {

// A fetch that could not finish; what() tells a person what to do about it.
struct HubError : std::runtime_error { using std::runtime_error::runtime_error; };

inline constexpr const char* HUB_DEFAULT_ENDPOINT = "https://huggingface.co";

// "base" -> "Systran/faster-whisper-base"; a text containing "/" is already a repository id.
std::string repo_for_size(std::string_view size);
// "Systran/faster-whisper-base" -> "models--Systran--faster-whisper-base".
std::string repo_folder_name(std::string_view repo_id);

// The files a transcription needs: config.json, preprocessor_config.json, model.bin, tokenizer.json, vocabulary.*.
bool is_model_file(std::string_view path_in_repo);

// The complete snapshot folder of a repository in a cache, without touching the network: the one refs/main names,
// else any snapshot holding model.bin. A model.bin whose blob is named by a SHA-256 counts only when its size is
// the one recorded when its checksum matched (checked, and recorded, once when there is no record), so a damaged
// blob is fetched again. nullopt when there is none.
std::optional<std::filesystem::path> find_snapshot(const std::filesystem::path& cache_dir, std::string_view repo_id);

// How far a fetch has come over the whole model.
struct FetchProgress {
  std::string file;         // the file arriving now; empty once every file is in place
  std::uint64_t done = 0;   // bytes of the model's files on disk, those an earlier attempt kept included
  std::uint64_t total = 0;  // bytes of all its files; 0 when the hub did not tell every file's size
};

struct FetchOptions {
  std::string revision = "main";
  // Base URL; empty takes HF_ENDPOINT from the environment, else HUB_DEFAULT_ENDPOINT.
  std::string endpoint;
  // Called once every file's size is known (with what is on disk already), as bytes arrive (at most once per
  // thousandth of the total), and once at the end with done == total. On the calling thread. Not called when the
  // model is complete on disk.
  std::function<void(const FetchProgress&)> progress;
  long connect_timeout_s = 20;
  long stall_timeout_s = 60;  // a transfer slower than 1 byte/s for this long is abandoned (and resumed next time)
  std::filesystem::path ca_file;  // extra trusted certificates (tests); empty: the system's
  // Bytes the models folder can still take; empty: the file system's count (free_disk_space). A fetch that needs
  // more than that (with a margin) is refused before it starts.
  std::function<std::optional<std::uint64_t>(const std::filesystem::path& dir)> free_space;
  // Hears, on the calling thread, that another fetch (in this program or another) is fetching `file` of this model;
  // this one then waits for it and takes what it fetched.
  std::function<void(const std::string& file)> waiting;
  // Proves a snapshot whole by loading it (the one on disk, else the one just fetched), and throws when it does not
  // load. Then the snapshot is set aside once: its files are taken out, the blobs no checksum vouches for (or whose
  // checksum no longer matches) are deleted, everything is fetched again (a large file whose checksum matches is
  // only linked back) and checked again; that check's failure is thrown.
  std::function<void(const std::filesystem::path& snapshot)> check;
};

// The snapshot folder of the repository in the cache, fetching whatever is missing first. A complete local
// snapshot is returned without any network access. HF_HUB_OFFLINE=1 refuses to fetch. Before the first byte, the
// bytes still to fetch (with a margin) are held against the free space of the cache's file system. No file is
// written past the size the hub declared for it (16 MiB for a small file of unknown size), a resumed file is
// appended to only from where its bytes end, and a refused or disk-filling file is deleted. Throws HubError (or
// what `check` throws).
std::filesystem::path fetch_snapshot(std::string_view repo_id, const std::filesystem::path& cache_dir,
                                     const FetchOptions& options = {});

// The model folder for a size name ("base", "small.en", or a repository id), fetched when missing.
std::filesystem::path fetch_model(std::string_view size, const std::filesystem::path& models_dir,
                                  const FetchOptions& options = {});

// Lower-case hex SHA-256 of a file's content. Throws HubError when it cannot be read.
std::string sha256_file(const std::filesystem::path& path);

}  // namespace qvlf::asr
