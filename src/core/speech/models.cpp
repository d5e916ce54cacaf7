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

fs::path vad_weights_or_default(const fs::path& vad_weights) {
  return vad_weights.empty() ? asr::default_vad_path() : vad_weights;
}

// Loads the weights once to prove them whole; the transcriber loads its own copy.
void check_vad_weights(const fs::path& path) {
  const std::string restore =
      ". Reinstall the program to restore them (in a build from source: run scripts/fetch_vad.sh, then build again).";
  try {
    asr::SileroVad::load(path);
  } catch (const NotFoundError&) {
    throw MissingWeightsError("The voice-activity weights that come with the program are missing: " + path.string() +
                              restore);
  } catch (const std::exception&) {
    throw MissingWeightsError("The voice-activity weights that come with the program are damaged: " + path.string() +
                              restore);
  }
}

std::string whole_or_tenths_mb(std::uint64_t bytes, bool tenths) {
  if (!tenths) return std::to_string(bytes / 1'000'000);
  const std::uint64_t t = bytes / 100'000;
  return std::to_string(t / 10) + "." + std::to_string(t % 10);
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

std::optional<double> DownloadProgress::fraction() const {
  if (bytes_total == 0) return std::nullopt;
  return std::min(1.0, static_cast<double>(bytes_done) / static_cast<double>(bytes_total));
}

std::string ModelManager::note(std::string_view size) {
  for (const auto& [name, text] : _MODEL_NOTES)
    if (name == size) return std::string(text);
  return "";
}

bool ModelManager::is_downloaded(std::string_view size, const fs::path& models_dir) {
  std::error_code ec;
  if (!fs::is_directory(models_dir, ec)) return false;
  const std::string prefix = std::string(MODEL_FOLDER_PREFIX) + std::string(size);
  for (auto entry = fs::directory_iterator(models_dir, fs::directory_options::skip_permission_denied, ec);
       !ec && entry != fs::directory_iterator(); entry.increment(ec)) {
    if (!entry->path().filename().string().starts_with(prefix)) continue;
    std::error_code walk;
    // Without follow_directory_symlink: links to folders below the entry are listed, not entered.
    for (auto it = fs::recursive_directory_iterator(entry->path(), fs::directory_options::skip_permission_denied, walk);
         !walk && it != fs::recursive_directory_iterator(); it.increment(walk)) {
      std::error_code kind;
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

bool ModelManager::is_ready(std::string_view size, const fs::path& models_dir, const fs::path& vad_weights) {
  std::error_code ec;
  return is_downloaded(size, models_dir) && fs::is_regular_file(vad_weights_or_default(vad_weights), ec);
}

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
    if (progress) progress(DownloadProgress{size, 0, 0});
    fs::create_directories(models_dir);
    // Fetches nothing when the model is already there; while it fetches, the hub's lines go to the same place.
    asr::FetchOptions options;
    if (progress)
      options.progress = [&](const asr::FetchProgress& p) { progress(DownloadProgress{size, p.done, p.total}); };
    const fs::path model_dir = asr::fetch_model(size, models_dir, options);
    if (load) {
      load(model_dir);
    } else {
      const auto model = asr::ModelFile::load(model_dir, {asr::ComputeType::int8});
      asr::Tokenizer::load(model_dir, model->dims().vocab_size);
    }
    return true;
  } catch (const std::exception& e) {
    log("[Model] download " + size + " failed: " + e.what());
  } catch (...) {
    log("[Model] download " + size + " failed: unknown error");
  }
  return false;
}

}  // namespace qvlf
