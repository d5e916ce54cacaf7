/*
 * Builds the settings window as a scrolling column of cards above a fixed Cancel and Save row, and
 * turns what the user picks back into a Settings value. The constructor copies the given settings
 * into _config, and each section builder fills its widgets from that copy. Nothing is written back
 * while the user edits; picking a model or a notes backend only refreshes the help text under it.
 * _save reads the widgets of all four sections into _config, hands the result to the save callback
 * and closes. Cancel just closes, so the edits go with the window.
 */
#include "ui/settings_window.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QVBoxLayout>

#include "base/unicode.h"
#include "core/speech/models.h"
#include "ui/placement.h"
#include "ui/theme.h"

namespace qvlf {
namespace {

constexpr int WRAP = 440;

// The length is passed along because a string_view need not end in a zero byte.
QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Copies each element into an owned std::string, keeping the order of the table it is given.
std::vector<std::string> strings(auto values) { return {values.begin(), values.end()}; }

}  // namespace

// The window deletes itself on close, so it has to be created with new and callers must not keep a
// plain pointer past that. It also shows itself at the end, so no show() call is needed. Settings
// that no widget here edits stay in _config as they came and reach the save callback unchanged.
SettingsWindow::SettingsWindow(QWidget* parent, const Settings& settings, std::function<void(const Settings&)> on_save,
                               std::vector<Device> devices, std::filesystem::path models_dir,
                               const std::string& app_name)
    : QWidget(parent, Qt::Window),
      _config(settings),
      _on_save(std::move(on_save)),
      _devices(std::move(devices)),
      _models_dir(std::move(models_dir)) {
  setAttribute(Qt::WA_DeleteOnClose);  // closed by Save, Cancel or its own control: gone, rebuilt next time
  setAttribute(Qt::WA_StyledBackground);
  setProperty("qvlfRole", "bg");
  setWindowTitle(QString::fromStdString(app_name + " Settings"));
  resize(560, 680);
  setMinimumSize(520, 560);

  QVBoxLayout* outer = stack_layout(this);
  auto* scroll = new QScrollArea(this);
  // The body follows the viewport's width, and with the horizontal bar off anything wider would be
  // cut; this is why the long help texts are given a wrap width.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* body = new QWidget(scroll);
  body->setProperty("qvlfRole", "scroll-body");
  QVBoxLayout* body_stack = stack_layout(body);
  scroll->setWidget(body);
  stack(outer, scroll, {22, 22, 18, 0});
  // Item 0 is the scroll area: it takes the spare height, so the footer stays at the bottom while
  // the sections scroll.
  outer->setStretch(0, 1);

  // The call order is the order on screen. Each builder also sets the widget pointers that _save
  // later reads without a null check, so none can be left out without changing _save.
  _recording_section(body);
  _speech_section(body);
  _notes_section(body);
  _appearance_section(body);
  body_stack->addStretch(1);

  auto* footer = new QWidget(this);
  auto* row = new QHBoxLayout(footer);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  row->addStretch(1);
  cancel_btn = quiet_button(footer, "Cancel", [this] { close(); }, {.width = 110});
  save_btn = primary_button(footer, "Save", [this] { _save(); }, {.width = 110});
  row->addWidget(cancel_btn);
  row->addWidget(save_btn);
  stack(outer, footer, {22, 22, 14, 14});

  show();
  raise();
  activateWindow();
}

// The cast is unchecked: the widget must already carry a QVBoxLayout, as those returned by
// _section do.
QVBoxLayout* SettingsWindow::_stack_of(QWidget* section) { return static_cast<QVBoxLayout*>(section->layout()); }

// Adds a heading and a card to the parent's layout and returns the padded widget inside the card,
// with its own vertical layout for the caller to fill. The parent needs its QVBoxLayout
// beforehand, which is why the constructor lays out the scroll body before adding sections.
QWidget* SettingsWindow::_section(QWidget* parent, const std::string& title) {
  auto* parent_stack = static_cast<QVBoxLayout*>(parent->layout());
  stack(parent_stack, heading(parent, qs(title), 15), {0, 0, 14, 6});
  ThemedFrame* frame = card(parent);
  stack(parent_stack, frame);
  QVBoxLayout* card_stack = stack_layout(frame);
  auto* inner = new QWidget(frame);
  stack_layout(inner);
  stack(card_stack, inner, {16, 16, 14, 14});
  return inner;
}

void SettingsWindow::_recording_section(QWidget* body_frame) {
  QWidget* inner = _section(body_frame, "Recording");
  QVBoxLayout* s = _stack_of(inner);
  stack(s, body(inner, "Microphone", 13, INK));
  device_menu = new QComboBox(inner);
  device_menu->setFixedWidth(460);
  device_menu->setMaximumWidth(460);
  // This entry stands for no device: it matches no label in _save, which then stores an empty
  // name.
  if (_devices.empty()) device_menu->addItem(NO_INPUT);
  for (const Device& device : _devices) device_menu->addItem(QString::fromStdString(device.label()));
  // The setting holds a device's name while the menu shows its label, so the search goes by name
  // and uses the index, which is the same in both lists. Without a match the menu stays on its
  // first entry.
  const std::string& remembered = _config.input_device;
  for (std::size_t i = 0; i < _devices.size(); ++i) {
    if (_devices[i].name == remembered) {
      device_menu->setCurrentIndex(static_cast<int>(i));
      break;
    }
  }
  stack(s, device_menu, {0, 0, 6, 6}, Qt::AlignLeft);
  stack(s,
        body(inner, qs(words::INPUTS_NOTE), 13, MUTED, {.wrap = WRAP}),
        {0, 0, 0, 10});
  auto_var = new QCheckBox("Transcribe as soon as I stop recording", inner);
  auto_var->setChecked(_config.auto_transcribe);
  stack(s, auto_var);
}

void SettingsWindow::_speech_section(QWidget* body_frame) {
  QWidget* inner = _section(body_frame, "Speech to text");
  QVBoxLayout* s = _stack_of(inner);
  stack(s, body(inner, "Model", 13, INK));
  model_seg = pill_segment(inner, strings(MODEL_SIZES), [this](const std::string& size) { _on_model(size); });
  const std::string size = _config.model_size;
  model_seg->set(size);
  stack(s, model_seg, {0, 0, 6, 4}, Qt::AlignLeft);
  model_help = body(inner, "", 13, MUTED, {.wrap = WRAP});
  stack(s, model_help, {0, 0, 0, 10});
  // Fills the help line for the starting size. It has to come after model_help is created, since
  // _on_model writes to that label.
  _on_model(size);
  stack(s, body(inner, "Names and terms to get right", 13, INK));
  vocab = new QPlainTextEdit(inner);
  vocab->setFixedHeight(70);
  vocab->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  vocab->setWordWrapMode(QTextOption::WordWrap);
  vocab->setPlainText(QString::fromStdString(_config.vocabulary));
  stack(s, vocab, {0, 0, 6, 4});
  stack(s,
        body(inner,
             "Client names, product names, acronyms. These are biased into the transcription instead of being "
             "guessed at.",
             13, MUTED, {.wrap = WRAP}));
}

void SettingsWindow::_notes_section(QWidget* body_frame) {
  QWidget* inner = _section(body_frame, "Notes");
  QVBoxLayout* s = _stack_of(inner);
  stack(s, body(inner, "Who writes the summary", 13, INK));
  backend_seg = pill_segment(inner, strings(BACKENDS), [this](const std::string& value) { _on_backend(value); });
  const std::string backend = _config.notes_backend;
  backend_seg->set(backend);
  stack(s, backend_seg, {0, 0, 6, 4}, Qt::AlignLeft);
  backend_help = body(inner, "", 13, MUTED, {.wrap = WRAP});
  stack(s, backend_help, {0, 0, 0, 12});
  // As with the model, the label must exist before this first call.
  _on_backend(backend);
  stack(s, body(inner, "Ollama model", 13, INK));
  ollama_model = new QLineEdit(QString::fromStdString(_config.ollama_model), inner);
  stack(s, ollama_model, {0, 0, 6, 10});
  stack(s, body(inner, qs(words::OPENROUTER_KEY_LABEL), 13, INK));
  openrouter_key = new QLineEdit(QString::fromStdString(_config.openrouter_api_key), inner);
  openrouter_key->setEchoMode(QLineEdit::Password);
  openrouter_key->setAttribute(Qt::WA_InputMethodEnabled, false);  // no input method sees the key
  if (!_config.openrouter_key_known)
    openrouter_key->setPlaceholderText("The keyring did not answer; a saved key is kept unless you type here.");
  // textEdited fires for the user's changes but not for setText, so the flag means the user
  // touched the field. It stays set even if the typed text is deleted again.
  connect(openrouter_key, &QLineEdit::textEdited, this, [this] { _key_edited = true; });
  stack(s, openrouter_key, {0, 0, 6, 4});
  stack(s,
        body(inner,
             "Decisions and action items are quoted from the transcript whatever this is set to, so the notes still "
             "work with no model at all.",
             13, MUTED, {.wrap = WRAP}));
}

void SettingsWindow::_appearance_section(QWidget* body_frame) {
  QWidget* inner = _section(body_frame, "Appearance");
  // No callback is given: a choice here has no effect until _save reads it.
  appearance_seg = pill_segment(inner, strings(APPEARANCES));
  appearance_seg->set(_config.appearance);
  stack(_stack_of(inner), appearance_seg, {0, 0, 4, 2}, Qt::AlignLeft);
}

// The download is looked up on disk at each call, so the extra sentence appears just for sizes not
// yet present in _models_dir.
void SettingsWindow::_on_model(const std::string& size) {
  std::string text = ModelManager::note(size);
  if (!ModelManager::is_downloaded(size, _models_dir)) text += "  Downloads once, the first time you transcribe.";
  model_help->setText(QString::fromStdString(text));
}

// A backend missing from the table leaves the text empty, which clears the help of the one chosen
// before.
void SettingsWindow::_on_backend(const std::string& backend) {
  std::string text;
  for (const auto& [value, help] : BACKEND_HELP)
    if (value == backend) text = help;
  backend_help->setText(QString::fromStdString(text));
}

void SettingsWindow::_save() {
  const std::string entry = device_menu->currentText().toStdString();
  std::string input;
  // Turns the chosen label back into a device name. Should two devices share a label, the first
  // one's name is stored.
  for (const Device& device : _devices) {
    if (device.label() == entry) {
      input = device.name;
      break;
    }
  }
  _config.input_device = input;
  _config.auto_transcribe = auto_var->isChecked();
  // A value the file held that no segment offers is kept as it was rather than replaced by nothing.
  if (const std::string size = model_seg->get(); !size.empty()) _config.model_size = size;
  _config.vocabulary = unicode::strip(vocab->toPlainText().toStdString());
  if (const std::string backend = backend_seg->get(); !backend.empty()) _config.notes_backend = backend;
  const std::string model = unicode::strip(ollama_model->text().toStdString());
  // A field left blank falls back to the default model name rather than storing an empty one.
  _config.ollama_model = model.empty() ? Settings{}.ollama_model : model;
  // A key the keyring did not give is not replaced by the empty field it left, only by what the user typed there.
  if (_config.openrouter_key_known || _key_edited) {
    // With an unknown key and an untouched field, this is skipped and both key and flag stay as
    // they came. Once the user has typed, the field's content counts as the key, even when empty.
    _config.openrouter_api_key = unicode::strip(openrouter_key->text().toStdString());
    _config.openrouter_key_known = true;
  }
  if (const std::string look = appearance_seg->get(); !look.empty()) _config.appearance = look;
  // Runs after every field is in place, so the callback gets the complete settings; an empty
  // callback is skipped.
  if (_on_save) _on_save(_config);
  close();
}

}  // namespace qvlf
