#pragma once
// Which Whisper model sizes are on disk, and fetching a missing one. The models folder is the whole state: nothing
// is kept in memory, and every operation takes the folder from its caller.
#include <array>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvlf {

// In the order the settings window offers them and `downloaded` reports them.
inline constexpr std::array<std::string_view, 6> MODEL_SIZES = {"tiny",   "base",           "small",
                                                                "medium", "large-v3-turbo", "large-v3"};
inline constexpr const char* DEFAULT_MODEL = "base";

// The hub's cache folder for the Systran sizes starts with this, followed by the size name.
inline constexpr std::string_view MODEL_FOLDER_PREFIX = "models--Systran--faster-whisper-";

// How far the download of a model has come, for a status line and a progress bar.
struct DownloadProgress {
  std::string size;               // "base"
  std::uint64_t bytes_done = 0;   // on disk, what an earlier attempt kept included
  std::uint64_t bytes_total = 0;  // 0 while unknown

  // "Downloading the base model: 45 of 145 MB" (tenths below 10 MB, thousands separated: "1,624 MB");
  // "Downloading the base model, once." before anything is known.
  std::string message() const;
  // Done of total, 0..1; nullopt while the total is unknown.
  std::optional<double> fraction() const;

  bool operator==(const DownloadProgress&) const = default;
};

// The voice-activity weights that come with the program are missing or damaged: no download restores them.
// what() names the file and says how to put it back.
struct MissingWeightsError : std::runtime_error { using std::runtime_error::runtime_error; };

// Thread: no state; is_downloaded and note are cheap enough for the main thread, download blocks (worker only).
class ModelManager {
 public:
  ModelManager() = delete;

  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> _MODEL_NOTES = {{
      {"tiny", "Fastest, and it will mishear names."},
#ifdef __APPLE__
      {"base", "The default. A good balance on any Mac."},
#else
      {"base", "The default. A good balance on most computers."},
#endif
      {"small", "Noticeably better on accents and crosstalk. Slower."},
      {"medium", "Best accuracy here, and slow enough to leave running."},
      {"large-v3-turbo", "Close to the best accuracy, in many languages. Needs a recent computer."},
      {"large-v3", "The most accurate. Slow on most laptops."},
  }};

  // The hub repository a size is fetched from ("Systran/faster-whisper-base", "mobiuslabsgmbh/faster-whisper-
  // large-v3-turbo"); another name as asr::repo_for_size names it; "" for "".
  static std::string repository(std::string_view size);
  // The hub cache's folder name for a size's repository ("models--Systran--faster-whisper-base"); "" for "".
  static std::string folder_name(std::string_view size);

  // Memory a size needs free to load and transcribe, in bytes: its int8 weights and working memory
  // (asr::memory_needed over the size's published shape); 0 for any other size.
  static std::uint64_t memory_needed(std::string_view size);
  // "" when the size fits in `available` bytes (nullopt: what the system has free now, asr::available_memory();
  // unknown counts as fitting), else the sentence Settings shows beside the size's note: loading it would be
  // refused.
  static std::string memory_warning(std::string_view size, std::optional<std::uint64_t> available = std::nullopt);

  // The size's one-line note; "" for any other size.
  static std::string note(std::string_view size);

  // True when an entry of `models_dir` named folder_name(size) (+ anything) holds a "model.bin" (a file, or a link
  // to one) at any depth. Links to folders below that entry are not followed. An entry whose name goes on with
  // the rest of a longer size's name is not the shorter size's ("...-large-v3-turbo" is never "large-v3").
  static bool is_downloaded(std::string_view size, const std::filesystem::path& models_dir);

  // The sizes of MODEL_SIZES that are on disk, in MODEL_SIZES order.
  static std::vector<std::string> downloaded(const std::filesystem::path& models_dir);

  // What a transcription needs: the size on disk (is_downloaded) and the voice-activity weights file in place.
  // `vad_weights` empty: the program's own copy (asr::default_vad_path()).
  static bool is_ready(std::string_view size, const std::filesystem::path& models_dir,
                       const std::filesystem::path& vad_weights = {});

  // Loads a fetched model folder to prove it whole and keeps what it loaded for its caller; throws on a damaged
  // or incomplete folder.
  using ModelLoad = std::function<void(const std::filesystem::path& model_dir)>;

  // Fetches the model into `models_dir` when missing, then proves it whole with `load`: the load of whoever uses
  // the model next, so that the first transcription does not load it again (empty: the model file and its
  // tokenizer, on the CPU with int8 weights, released at once). True on success; on any failure writes one
  // "[Model] download {size} failed: {e}" line to the debug log and returns false. `progress` hears the size with
  // nothing known first (also when the model is on disk already), then, while files arrive, the bytes on disk of
  // the model's total, the last report with all of them. A failed or interrupted download keeps what arrived, and
  // the next one resumes from there (its first report counts it).
  // First, before any download, loads the voice-activity weights (`vad_weights`, empty: the program's own copy):
  // when they are missing or damaged, logs the same line and throws MissingWeightsError, since trying the
  // download again cannot help. Throws nothing else.
  static bool download(const std::string& size, const std::filesystem::path& models_dir,
                       const std::function<void(const DownloadProgress&)>& progress = {},
                       const std::filesystem::path& vad_weights = {}, const ModelLoad& load = {});
};

}  // namespace qvlf
