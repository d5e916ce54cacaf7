#pragma once
// The settings window: input, automatic transcription, speech model, vocabulary, notes backend, Ollama model,
// OpenRouter key and appearance. Nothing is applied until Save hands the whole map to the caller.
#include <QWidget>
#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/settings.h"
#include "core/audio/devices.h"
#include "ui/platform_words.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QVBoxLayout;

namespace qvlf {

class PillSegment;
class ThemedButton;

inline constexpr std::array<std::string_view, 4> BACKENDS = {"auto", "ollama", "openrouter", "off"};
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> BACKEND_HELP = {{
    {"auto", words::AUTO_HELP},
    {"ollama", words::OLLAMA_HELP},
    {"openrouter", words::OPENROUTER_HELP},
    {"off", "Never use a model. Notes are quoted straight from the transcript."},
}};
inline constexpr const char* NO_INPUT = "No input found";

class SettingsWindow : public QWidget {  // Thread: main thread only.
  Q_OBJECT
 public:
  // `devices` are the inputs as listed now, best first; `models_dir` tells which sizes are on disk.
  SettingsWindow(QWidget* parent, const Settings& settings, std::function<void(const Settings&)> on_save,
                 std::vector<Device> devices, std::filesystem::path models_dir, const std::string& app_name);

  QWidget* _section(QWidget* parent, const std::string& title);
  void _recording_section(QWidget* body);
  void _speech_section(QWidget* body);
  void _notes_section(QWidget* body);
  void _appearance_section(QWidget* body);
  void _on_model(const std::string& size);
  void _on_backend(const std::string& backend);
  void _save();

  Settings _config;
  std::function<void(const Settings&)> _on_save;
  std::vector<Device> _devices;
  QComboBox* device_menu = nullptr;
  QCheckBox* auto_var = nullptr;  // the switch holds the value itself
  PillSegment* model_seg = nullptr;
  QLabel* model_help = nullptr;
  QPlainTextEdit* vocab = nullptr;
  PillSegment* backend_seg = nullptr;
  QLabel* backend_help = nullptr;
  QLineEdit* ollama_model = nullptr;
  QLineEdit* openrouter_key = nullptr;
  PillSegment* appearance_seg = nullptr;
  ThemedButton* save_btn = nullptr;
  ThemedButton* cancel_btn = nullptr;

 private:
  QVBoxLayout* _stack_of(QWidget* section);
  const std::filesystem::path _models_dir;
  bool _key_edited = false;  // the user typed in the key field
};

}  // namespace qvlf
