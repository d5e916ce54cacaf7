/*
 * Exercises the settings window with simulated clicks and key presses, then checks its fields, its
 * help texts and the Settings it hands over on Save. The first tests open the window alone, with a
 * callback that only collects what was saved. The last two go through the main window, where Save
 * must also reach the engine, the theme, the settings file and the credential store. A closed
 * window is deleted through Qt's deferred deletion, so tests that expect it gone first send those
 * posted events. The appearance is shared by the whole process, so the test that saves a dark one
 * sets it back to light.
 */
#include "ui/settings_window.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>
#include <optional>
#include <sstream>

#include "frame/config.h"
#include "support/test_credential_store.h"
#include "ui/theme.h"
#include "ui/window_rig.h"

namespace qvlf {
namespace {

using namespace qvlf::testing;

// Registered during static initialisation because googletest needs its environments before the
// tests run. Googletest takes ownership of the object, so nothing here deletes it.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// A settings window over a fixed map, with what Save handed over.
struct SettingsRig {
  // Stands in for the folder of downloaded models; a test that wants a size to count as present
  // writes files here before opening the window.
  TempDir models{"qvlf-settings-models"};
  // Gains one entry for each call of the save callback, so a size of 1 means Save ran exactly
  // once.
  std::vector<Settings> saved;
  // Declared last so that it is destroyed first: a window still parented to it goes while the
  // folder and the list its callback writes to are still alive.
  std::unique_ptr<QWidget> parent = std::make_unique<QWidget>();
  SettingsRig() { parent->show(); }

  // The caller must not delete the returned window, which goes away by itself after closing. The
  // callback captures this rig, so the rig has to outlive the window.
  SettingsWindow* open(const Settings& settings, std::vector<Device> devices) {
    return new SettingsWindow(parent.get(), settings, [this](const Settings& s) { saved.push_back(s); },
                              std::move(devices), models.path(), "Quiverleaf");
  }
};

TEST(SettingsWindow, BuildsEverySectionFromTheSettings) {
  SettingsRig rig;
  // The choices checked here differ from the defaults, for example "small" where the default is
  // "base", so a control that was never filled from the settings shows up as a failure.
  const Settings config = {.appearance = "dark",
                           .input_device = "USB Mic",
                           .auto_transcribe = false,
                           .model_size = "small",
                           .vocabulary = "Acme",
                           .notes_backend = "openrouter",
                           .ollama_model = "qwen",
                           .openrouter_api_key = "sk-secret"};
  SettingsWindow* w = rig.open(config, {input(0, "Built-in Mic"), input(1, "USB Mic")});
  EXPECT_EQ(w->windowTitle(), "Quiverleaf Settings");
  EXPECT_EQ(w->size(), QSize(560, 680));
  EXPECT_EQ(w->minimumSize(), QSize(520, 560));
  // It has a parent, yet must still be a top-level window and not be embedded in that parent.
  EXPECT_TRUE(w->isWindow());
  EXPECT_EQ(w->device_menu->currentText().toStdString(), input(1, "USB Mic").label());  // by name, not place
  EXPECT_FALSE(w->auto_var->isChecked());
  EXPECT_EQ(w->model_seg->get(), "small");
  EXPECT_EQ(w->vocab->toPlainText(), "Acme");
  EXPECT_EQ(w->backend_seg->get(), "openrouter");
  EXPECT_EQ(w->backend_help->text().toStdString(),
            "Write the notes with OpenRouter. This sends your transcript off this computer.");
  EXPECT_EQ(w->ollama_model->text(), "qwen");
  EXPECT_EQ(w->openrouter_key->echoMode(), QLineEdit::Password);
  EXPECT_EQ(w->openrouter_key->text(), "sk-secret");
  EXPECT_EQ(w->appearance_seg->get(), "dark");
  const std::vector<std::string> all = texts(w);
  for (const char* text : {"Recording", "Speech to text", "Notes", "Appearance", "Microphone", "Model",
                           "Names and terms to get right", "Who writes the summary", "Ollama model",
                           "OpenRouter key (leaves this computer)"})
    EXPECT_TRUE(contains(all, text)) << text;
  w->close();
}

// "auto" falls back to OpenRouter when no local model answers and a key is entered, so its help must say the
// transcript can leave the computer; no other choice but "openrouter" may claim to be the only one that sends it.
TEST(SettingsWindow, EveryNotesChoiceSaysTrulyWhereTheTranscriptGoes) {
  SettingsRig rig;
  SettingsWindow* w = rig.open({}, {input(0, "Built-in Mic")});
  const struct {
    const char* choice;
    const char* help;
  } cases[] = {
      {"auto", "Use a local model if one is running. If none is and an OpenRouter key is entered, OpenRouter writes "
               "the notes, off this computer. Otherwise the notes quote the transcript."},
      {"ollama", "Write the notes with Ollama on this computer. Nothing leaves it."},
      {"openrouter", "Write the notes with OpenRouter. This sends your transcript off this computer."},
      {"off", "Never use a model. Notes are quoted straight from the transcript."},
  };
  for (const auto& c : cases) {
    // A click runs the segment's command, which setting the value from the program would not do.
    QTest::mouseClick(w->backend_seg->segment(c.choice), Qt::LeftButton);
    EXPECT_EQ(w->backend_help->text().toStdString(), c.help) << c.choice;
  }
  w->close();
}

TEST(SettingsWindow, DefaultsWhenKeysAreMissing) {
  SettingsRig rig;
  // Empty braces leave each setting at its default member value, so these checks pin the defaults
  // as the user sees them.
  SettingsWindow* w = rig.open({}, {input(0, "Built-in Mic")});
  EXPECT_TRUE(w->auto_var->isChecked());
  EXPECT_EQ(w->model_seg->get(), "base");
  EXPECT_EQ(w->backend_seg->get(), "auto");
  EXPECT_EQ(w->ollama_model->text(), "llama3.1:8b");
  EXPECT_EQ(w->openrouter_key->text(), "");
  EXPECT_EQ(w->appearance_seg->get(), "system");
  w->close();
}

TEST(SettingsWindow, InputChoiceAndWhatSaveStoresForIt) {
  struct Case {
    const char* name;
    std::vector<Device> devices;
    std::string remembered;
    std::string shown;
    std::string stored;
  };
  // A remembered name that is not connected gives way to the first input, and Save then stores
  // that one: "Gone" with inputs A and B shows A and saves "A". With no inputs the menu shows a
  // placeholder, which must be saved as an empty name and not as a device called that, even though
  // "A" was remembered.
  const Case cases[] = {
      {"remembered input connected", {input(0, "A"), input(1, "B")}, "B", input(1, "B").label(), "B"},
      {"remembered input gone: the first", {input(0, "A"), input(1, "B")}, "Gone", input(0, "A").label(), "A"},
      {"no inputs", {}, "A", NO_INPUT, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rig for each case keeps the list of saved settings empty at the start, which the
    // count below relies on.
    SettingsRig rig;
    SettingsWindow* w = rig.open({.input_device = c.remembered}, c.devices);
    EXPECT_EQ(w->device_menu->currentText().toStdString(), c.shown);
    QTest::mouseClick(w->save_btn, Qt::LeftButton);
    ASSERT_EQ(rig.saved.size(), 1u);
    EXPECT_EQ(rig.saved[0].input_device, c.stored);
  }
}

TEST(SettingsWindow, ModelHelpSaysWhetherTheSizeMustBeFetched) {
  SettingsRig rig;
  // A one-byte model.bin in the prefixed folder is enough for "small" to count as present. It is
  // written before the window opens because the first check reads the help text as built.
  write_file(rig.models.path() / (std::string(MODEL_FOLDER_PREFIX) + "small") / "model.bin", "x");
  SettingsWindow* w = rig.open({.model_size = "small"}, {});
  EXPECT_EQ(w->model_help->text().toStdString(), ModelManager::note("small"));
  QTest::mouseClick(w->model_seg->segment("tiny"), Qt::LeftButton);
  // No folder exists for "tiny", so the same note gains the download sentence.
  EXPECT_EQ(w->model_help->text().toStdString(),
            ModelManager::note("tiny") + "  Downloads once, the first time you transcribe.");
  QTest::mouseClick(w->backend_seg->segment("off"), Qt::LeftButton);
  EXPECT_EQ(w->backend_help->text(), "Never use a model. Notes are quoted straight from the transcript.");
  w->close();
}

TEST(SettingsWindow, SaveTrimsAndKeepsOtherKeys) {
  SettingsRig rig;
  // The test edits neither of these two values; they must come back from Save as they went in, not
  // reset to defaults.
  SettingsWindow* w = rig.open({.ollama_url = "http://127.0.0.1:11434", .openrouter_model = "m"}, {input(0, "A")});
  // Only the outer blank space goes: the blank line between the two terms survives, giving
  // "Acme\n\nZyx".
  w->vocab->setPlainText("\n\n  Acme\n\nZyx  \n\n");
  // A model name of spaces alone is saved as the default name, never as an empty one.
  w->ollama_model->setText("   ");
  w->openrouter_key->setText("  sk-key  ");
  w->auto_var->setChecked(false);
  QTest::mouseClick(w->model_seg->segment("medium"), Qt::LeftButton);
  QTest::mouseClick(w->backend_seg->segment("ollama"), Qt::LeftButton);
  QTest::mouseClick(w->appearance_seg->segment("light"), Qt::LeftButton);
  QTest::mouseClick(w->save_btn, Qt::LeftButton);
  ASSERT_EQ(rig.saved.size(), 1u);
  const Settings& s = rig.saved[0];
  EXPECT_EQ(s.vocabulary, "Acme\n\nZyx");
  EXPECT_EQ(s.ollama_model, "llama3.1:8b");
  EXPECT_EQ(s.openrouter_api_key, "sk-key");
  EXPECT_EQ(s.auto_transcribe, false);
  EXPECT_EQ(s.model_size, "medium");
  EXPECT_EQ(s.notes_backend, "ollama");
  EXPECT_EQ(s.appearance, "light");
  EXPECT_EQ(s.ollama_url, "http://127.0.0.1:11434");
  EXPECT_EQ(s.openrouter_model, "m");
  // Deferred deletions wait for an event loop, and none runs here, so they are delivered by hand
  // before looking for leftover windows.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(rig.parent->findChildren<SettingsWindow*>().isEmpty());  // closed and gone
}

TEST(SettingsWindow, AnEmptyKeyFieldSavesEmpty) {
  SettingsRig rig;
  SettingsWindow* w = rig.open({.openrouter_api_key = "old"}, {});
  // Unlike a blank model name, a cleared key has no fallback: neither a default nor the earlier
  // "old" may return.
  w->openrouter_key->clear();
  QTest::mouseClick(w->save_btn, Qt::LeftButton);
  EXPECT_EQ(rig.saved.at(0).openrouter_api_key, "");
}

// The key field against what the store holds after Save, whether or not the store answered when the settings were
// read: only the user's own edit changes the stored key, and only emptying the field removes it.
TEST(SettingsWindow, SaveChangesTheStoredKeyOnlyAsTheUserEditedIt) {
  enum class Field { kept, edited, emptied };
  struct Case {
    const char* name;
    bool answered_at_load;
    Field field;
    std::optional<std::string> stored_after;
  };
  // The telling pair is "silent, kept" and "silent, emptied". In both the field is empty at the
  // start and at Save, yet the first must leave "sk-stored" in place and the second must remove
  // it, so the text alone cannot decide.
  const Case cases[] = {
      {"answered, kept", true, Field::kept, "sk-stored"},   {"answered, edited", true, Field::edited, "sk-new"},
      {"answered, emptied", true, Field::emptied, {}},      {"silent, kept", false, Field::kept, "sk-stored"},
      {"silent, edited", false, Field::edited, "sk-new"},   {"silent, emptied", false, Field::emptied, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsRig rig;
    std::ostringstream diagnostics;
    Home home;
    home.locations = Locations::under(rig.models / "home");
    home.diagnostics = &diagnostics;
    auto store = std::make_shared<TestCredentialStore>();
    store->held = {{"openrouter_api_key", "sk-stored"}};
    // When false, the load gets no key from the store, and the field opens empty with a
    // placeholder.
    store->reads_answered = c.answered_at_load;
    home.credentials = store;

    SettingsWindow* w = rig.open(load_config(home), {});
    EXPECT_EQ(w->openrouter_key->text().isEmpty(), !c.answered_at_load);
    EXPECT_EQ(w->openrouter_key->placeholderText().isEmpty(), c.answered_at_load);  // says why it is empty
    QLineEdit* field = w->openrouter_key;
    switch (c.field) {
      case Field::kept:
        break;
      case Field::edited:
        // Selecting first makes the typed text replace a loaded key instead of being added to it.
        // Simulated keys also raise QLineEdit's textEdited signal, which setText does not.
        field->selectAll();
        QTest::keyClicks(field, "sk-new");
        break;
      case Field::emptied:
        // In the silent cases the field is already empty, so a character is typed first to give
        // the deletion something to remove.
        QTest::keyClicks(field, "x");
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Backspace);
        break;
    }
    store->reads_answered = true;  // the keyring is open by the time Save is pressed
    QTest::mouseClick(w->save_btn, Qt::LeftButton);
    ASSERT_EQ(rig.saved.size(), 1u);
    // The rig's callback only collects, so the test itself passes the result on to the file and
    // the store. An empty optional below means that no key is held.
    save_config(home, rig.saved[0]);
    EXPECT_EQ(store->read("openrouter_api_key"), c.stored_after);
    EXPECT_EQ(diagnostics.str(), "");
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Through the main window

TEST(MainWindowSettings, CancelChangesNothingAndASecondClickRaisesTheOpenWindow) {
  WindowRig rig;
  *rig.inputs = {input(0, "Desk Mic")};
  auto w = rig.window();
  // A marker text: a save would replace it with "Settings saved.", so finding it unchanged at the
  // end shows that Cancel reported nothing.
  w->set_status("before");
  const Settings before = w->config();
  const std::string note = w->capture_note()->text().toStdString();
  w->open_settings();
  SettingsWindow* first = w->settings_window();
  ASSERT_NE(first, nullptr);
  w->open_settings();
  EXPECT_EQ(w->settings_window(), first);
  EXPECT_EQ(w->window().findChildren<SettingsWindow*>().size(), 1);

  QTest::mouseClick(first->appearance_seg->segment("dark"), Qt::LeftButton);
  EXPECT_FALSE(is_dark());  // nothing applies before Save
  QTest::mouseClick(first->cancel_btn, Qt::LeftButton);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(w->window().findChildren<SettingsWindow*>().isEmpty());
  EXPECT_EQ(w->settings_window(), nullptr);
  EXPECT_EQ(w->config(), before);
  // The engine's configuration is compared as well as the window's, since a change could reach one
  // without the other.
  EXPECT_EQ(*w->engine().config(), before);
  EXPECT_FALSE(is_dark());
  EXPECT_EQ(w->capture_note()->text().toStdString(), note);
  EXPECT_EQ(w->status(), "before");
  EXPECT_FALSE(std::filesystem::exists(rig.home.locations.settings_path));

  // The next click builds a fresh window from the current settings.
  w->open_settings();
  EXPECT_NE(w->settings_window(), nullptr);
  // The "dark" picked before Cancel must not linger in the new window.
  EXPECT_EQ(w->settings_window()->appearance_seg->get(), "system");
  w->settings_window()->close();
}

TEST(MainWindowSettings, SaveAppliesEverythingAtOnce) {
  WindowRig rig;
  *rig.inputs = {input(0, "Built-in Mic"), input(1, "BlackHole 2ch")};
  auto w = rig.window();
  // Starting from a known light appearance makes the later dark check prove that Save switched it.
  set_appearance("light");
  w->open_settings();
  SettingsWindow* s = w->settings_window();
  s->device_menu->setCurrentIndex(1);
  QTest::mouseClick(s->appearance_seg->segment("dark"), Qt::LeftButton);
  QTest::mouseClick(s->model_seg->segment("tiny"), Qt::LeftButton);
  // The surrounding spaces check trimming along the whole path: the store must end up with
  // "sk-typed".
  s->openrouter_key->setText(" sk-typed ");
  QTest::mouseClick(s->save_btn, Qt::LeftButton);

  EXPECT_TRUE(is_dark());
  EXPECT_EQ(w->status(), "Settings saved.");
  EXPECT_EQ(w->config().appearance, "dark");
  EXPECT_EQ(w->engine().config()->model_size, "tiny");
  EXPECT_EQ(w->engine().chosen_device()->name, "BlackHole 2ch");
  EXPECT_EQ(w->capture_note()->text().toStdString(), w->engine().capture_warning());
  // Saved to disk, with the key in the credential store rather than the file.
  EXPECT_EQ(load_config(rig.home).input_device, "BlackHole 2ch");
  // Searches the raw file text, because loading the configuration would not show where the key had
  // been kept.
  EXPECT_EQ(read_file(rig.home.locations.settings_path).find("sk-typed"), std::string::npos);
  EXPECT_EQ(rig.home.credentials->read("openrouter_api_key"), "sk-typed");
  set_appearance("light");
}

}  // namespace
}  // namespace qvlf
