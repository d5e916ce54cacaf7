#include "core/models.h"

#include <exception>

#include "asr/hub.h"
#include "asr/model_file.h"
#include "asr/tokenizer.h"
#include "base/log.h"

namespace qvlf {

namespace fs = std::filesystem;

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

bool ModelManager::download(const std::string& size, const fs::path& models_dir,
                            const std::function<void(const std::string&)>& progress) {
  try {
    if (progress) progress("Downloading the " + size + " model, once.");
    fs::create_directories(models_dir);
    // Fetches nothing when the model is already there; while it fetches, the hub's lines go to the same place.
    asr::FetchOptions options;
    options.progress = progress;
    const fs::path model_dir = asr::fetch_model(size, models_dir, options);
    // Loaded once to prove it whole, then released: the transcriber loads its own.
    const auto model = asr::ModelFile::load(model_dir, {asr::ComputeType::int8});
    asr::Tokenizer::load(model_dir, model->dims().vocab_size);
    return true;
  } catch (const std::exception& e) {
    log("[Model] download " + size + " failed: " + e.what());
  } catch (...) {
    log("[Model] download " + size + " failed: unknown error");
  }
  return false;
}

}  // namespace qvlf
