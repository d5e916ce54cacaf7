/*
 * Maps a model size to its repository, cache folder and memory need, finds which sizes are on
 * disk, and fetches the missing ones. One table of sizes feeds the name and memory lookups, and
 * the disk scan relies on the folder names derived from it. A download first proves the
 * voice-activity weights, then hands the fetch a check that loads the model. Nothing is kept
 * between calls except that constant table, so the disk is read afresh each time.
 */
#include "core/speech/models.h"

#include <algorithm>
#include <exception>

#include "asr/hub.h"
#include "asr/model_file.h"
#include "asr/tokenizer.h"
#include "asr/vad.h"
#include "base/errors.h"
#include "base/log.h"

namespace qvlf {

namespace fs = std::filesystem;

namespace {

// An empty path selects the default weights; is_ready() and download() both resolve it here, so
// they look at the same file.
fs::path vad_weights_or_default(const fs::path& vad_weights) {
  return vad_weights.empty() ? asr::default_vad_path() : vad_weights;
}

// Loads the weights once to prove them whole; the transcriber loads its own copy.
void check_vad_weights(const fs::path& path) {
  const std::string restore =
      ". Reinstall the program to restore them (in a build from source: run scripts/fetch_vad.sh, then build again).";
  try {
    // The loaded result is dropped at once; only whether loading throws matters. Both handlers
    // turn the failure into MissingWeightsError, the type download() passes on to its caller.
    asr::SileroVad::load(path);
  } catch (const NotFoundError&) {
    throw MissingWeightsError("The voice-activity weights that come with the program are missing: " + path.string() +
                              restore);
  } catch (const std::exception&) {
    throw MissingWeightsError("The voice-activity weights that come with the program are damaged: " + path.string() +
                              restore);
  }
}

// "1,624": a comma between each group of three digits.
std::string with_thousands(std::uint64_t n) {
  std::string digits = std::to_string(n);
  // Works from the right, so earlier insertions never shift the places still to come: 1234567
  // becomes 1234,567 at index 4, then 1,234,567 at index 1. Three digits or fewer stay as they
  // are.
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

// Both forms cut off instead of rounding: 9,960,000 bytes give t = 99 and so "9.9", and
// 1,624,999,999 bytes give "1,624".
std::string whole_or_tenths_mb(std::uint64_t bytes, bool tenths) {
  if (!tenths) return with_thousands(bytes / 1'000'000);
  const std::uint64_t t = bytes / 100'000;
  return std::to_string(t / 10) + "." + std::to_string(t % 10);
}

// The views point at string literals in the table, so they stay valid for the whole run.
struct SizeFacts {
  std::string_view size;
  std::string_view repository;
  asr::ModelDims dims;  // the published shape
};

// Heads follow from the width at 64 per head: 384 gives 6 and 1280 gives 20. A width that is not a
// multiple of 64 would be cut down silently.
asr::ModelDims published(std::size_t d, std::size_t encoder_layers, std::size_t decoder_layers, std::size_t mels,
                         std::size_t vocab) {
  asr::ModelDims dims;
  dims.d_model = d;
  dims.n_mels = mels;
  dims.heads = d / 64;
  dims.head_dim = 64;
  dims.encoder_layers = encoder_layers;
  dims.decoder_layers = decoder_layers;
  dims.vocab_size = vocab;
  dims.audio_positions = 1500;
  dims.text_positions = 448;
  return dims;
}

// The array's length is tied to MODEL_SIZES: one row too many does not compile, but a missing row
// compiles and leaves an entry with an empty size name. Add a size in both places.
const std::array<SizeFacts, MODEL_SIZES.size()>& size_facts() {
  static const std::array<SizeFacts, MODEL_SIZES.size()> facts = {{
      {"tiny", "Systran/faster-whisper-tiny", published(384, 4, 4, 80, 51865)},
      {"base", "Systran/faster-whisper-base", published(512, 6, 6, 80, 51865)},
      {"small", "Systran/faster-whisper-small", published(768, 12, 12, 80, 51865)},
      {"medium", "Systran/faster-whisper-medium", published(1024, 24, 24, 80, 51865)},
      // The conversion the common Whisper front ends fetch for turbo: four decoder layers under large-v3's encoder.
      {"large-v3-turbo", "mobiuslabsgmbh/faster-whisper-large-v3-turbo", published(1280, 32, 4, 128, 51866)},
      {"large-v3", "Systran/faster-whisper-large-v3", published(1280, 32, 32, 128, 51866)},
  }};
  return facts;
}

// The pointer leads into the static table and never dangles; null means the size is not listed,
// which each caller must handle.
const SizeFacts* facts_of(std::string_view size) {
  for (const SizeFacts& f : size_facts())
    if (f.size == size) return &f;
  return nullptr;
}

}  // namespace

std::string DownloadProgress::message() const {
  const std::string start = "Downloading the " + size + " model";
  if (bytes_total == 0 && bytes_done == 0) return start + ", once.";
  // Rounded down, so "145 of 145" means all of it.
  const bool tenths = std::max(bytes_total, bytes_done) < 10'000'000;
  if (bytes_total == 0) return start + ": " + whole_or_tenths_mb(bytes_done, tenths) + " MB";
  return start + ": " + whole_or_tenths_mb(bytes_done, tenths) + " of " + whole_or_tenths_mb(bytes_total, tenths) +
         " MB";
}

// No value while the total is unknown, which also avoids dividing by zero. The cap holds the
// result at 1 if more bytes arrive than were announced.
std::optional<double> DownloadProgress::fraction() const {
  if (bytes_total == 0) return std::nullopt;
  return std::min(1.0, static_cast<double>(bytes_done) / static_cast<double>(bytes_total));
}

std::string ModelManager::note(std::string_view size) {
  for (const auto& [name, text] : _MODEL_NOTES)
    if (name == size) return std::string(text);
  return "";
}

std::string ModelManager::repository(std::string_view size) {
  if (const SizeFacts* f = facts_of(size)) return std::string(f->repository);
  // A size settings.json names but the window does not offer keeps the hub's naming.
  return size.empty() ? "" : asr::repo_for_size(size);
}

std::string ModelManager::folder_name(std::string_view size) {
  const std::string repo = repository(size);
  return repo.empty() ? "" : asr::repo_folder_name(repo);
}

// Zero stands for an unlisted size, and memory_warning() then stays silent, since zero never
// exceeds what is free.
std::uint64_t ModelManager::memory_needed(std::string_view size) {
  const SizeFacts* f = facts_of(size);
  return f ? asr::memory_needed(f->dims, asr::ComputeType::int8) : 0;
}

std::string ModelManager::memory_warning(std::string_view size, std::optional<std::uint64_t> available) {
  // A caller's figure wins over measuring; if measuring yields nothing either, no warning is
  // given.
  if (!available) available = asr::available_memory();
  const std::uint64_t needed = memory_needed(size);
  if (!available || needed <= *available) return "";
  return "This model needs about " + asr::memory_text(needed) + " of memory and this computer has " +
         asr::memory_text(*available) + " free, so it will not load. Choose a smaller model.";
}

// Folders match by prefix, so a name with something appended still counts. That alone would let a
// "large-v3" folder name match a longer size's folder too, hence the list of longer endings to
// skip.
bool ModelManager::is_downloaded(std::string_view size, const fs::path& models_dir) {
  std::error_code ec;
  const std::string prefix = folder_name(size);
  if (prefix.empty() || !fs::is_directory(models_dir, ec)) return false;
  // The rest of each longer size's name that starts with this one ("-turbo" after "large-v3").
  std::vector<std::string_view> longer;
  for (std::string_view other : MODEL_SIZES)
    if (other.size() > size.size() && other.starts_with(size)) longer.push_back(other.substr(size.size()));
  for (auto entry = fs::directory_iterator(models_dir, fs::directory_options::skip_permission_denied, ec);
       !ec && entry != fs::directory_iterator(); entry.increment(ec)) {
    const std::string name = entry->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    if (std::any_of(longer.begin(), longer.end(), [&](std::string_view tail) { return rest.starts_with(tail); }))
      continue;
    // Kept apart from `ec`, so an entry that cannot be walked, such as a plain file, ends only its
    // own search and the outer loop goes on.
    std::error_code walk;
    // Without follow_directory_symlink: links to folders below the entry are listed, not entered.
    for (auto it = fs::recursive_directory_iterator(entry->path(), fs::directory_options::skip_permission_denied, walk);
         !walk && it != fs::recursive_directory_iterator(); it.increment(walk)) {
      std::error_code kind;
      // is_regular_file follows links: a model.bin linked to a real file counts, a broken link
      // does not.
      if (it->path().filename() == "model.bin" && fs::is_regular_file(it->path(), kind)) return true;
    }
  }
  return false;
}

std::vector<std::string> ModelManager::downloaded(const fs::path& models_dir) {
  std::vector<std::string> out;
  for (std::string_view size : MODEL_SIZES)
    if (is_downloaded(size, models_dir)) out.emplace_back(size);
  return out;
}

// Tests only that the files exist, without loading them; download() is the one that proves them.
bool ModelManager::is_ready(std::string_view size, const fs::path& models_dir, const fs::path& vad_weights) {
  std::error_code ec;
  return is_downloaded(size, models_dir) && fs::is_regular_file(vad_weights_or_default(vad_weights), ec);
}

// Fails in two ways: MissingWeightsError is thrown when the voice-activity weights do not load,
// while any later failure is logged and returned as false. The weights come first, so no model is
// fetched that could not be used without them.
bool ModelManager::download(const std::string& size, const fs::path& models_dir,
                            const std::function<void(const DownloadProgress&)>& progress,
                            const fs::path& vad_weights, const ModelLoad& load) {
  try {
    check_vad_weights(vad_weights_or_default(vad_weights));
  } catch (const MissingWeightsError& e) {
    log("[Model] download " + size + " failed: " + e.what());
    throw;
  }
  try {
    // Zero of zero makes message() say "once." before any size is known.
    if (progress) progress(DownloadProgress{size, 0, 0});
    fs::create_directories(models_dir);
    // Fetches nothing when the model is already there; while it fetches, the hub's lines go to the same place.
    asr::FetchOptions options;
    if (progress)
      options.progress = [&](const asr::FetchProgress& p) { progress(DownloadProgress{size, p.done, p.total}); };
    // Proved by loading it, on disk or just fetched: a copy that does not load is set aside and fetched once more.
    options.check = [&](const fs::path& model_dir) {
      // A caller's `load` replaces the default proof entirely. The default loads as int8, the type
      // memory_needed() counts with, and checks the tokenizer against the model's own vocabulary
      // size.
      if (load) {
        load(model_dir);
      } else {
        const auto model = asr::ModelFile::load(model_dir, {asr::ComputeType::int8});
        asr::Tokenizer::load(model_dir, model->dims().vocab_size);
      }
    };
    asr::fetch_model(repository(size), models_dir, options);
    return true;
  } catch (const std::exception& e) {
    log("[Model] download " + size + " failed: " + e.what());
  } catch (...) {
    log("[Model] download " + size + " failed: unknown error");
  }
  return false;
}

}  // namespace qvlf
