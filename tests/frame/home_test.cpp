// The application home: brand profile, home folder, settings, credential store and debug log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <thread>

#include "frame/brand.h"
#include "frame/config.h"
#include "frame/credential_store.h"
#include "frame/paths.h"
#include "base/log.h"
#include "support/child_process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_credential_store.h"

namespace qvlf {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

using testing::ScopedEnv;

// The system is passed as an argument, so one run covers the rule of each system whatever the
// tests run on. The Mac and Windows rows keep the folder name as written, and the other rows lower
// it and join its words with hyphens.
TEST(SupportDir, FollowsEachSystemsConvention) {
  ScopedEnv home("HOME", "/home/ada");
  ScopedEnv appdata("APPDATA", "C:/Users/ada/AppData/Roaming");
  struct Case { const char* name; OperatingSystem os; std::string dir_name; std::string want; };
  // The last row traces the Unicode path: the UTF-8 pair c3 89 (capital E with acute) becomes c3
  // a9, and the space becomes a hyphen. Lowering only ASCII letters would leave the first byte
  // pair as it was and fail the row.
  const Case cases[] = {
      {"mac", OperatingSystem::mac, "Quiverleaf Meeting Notes",
       "/home/ada/Library/Application Support/Quiverleaf Meeting Notes"},
      {"windows", OperatingSystem::windows, "Quiverleaf Meeting Notes",
       "C:/Users/ada/AppData/Roaming/Quiverleaf Meeting Notes"},
      {"linux", OperatingSystem::other, "Quiverleaf Meeting Notes", "/home/ada/.config/quiverleaf-meeting-notes"},
      {"linux unicode", OperatingSystem::other, "\xc3\x89t\xc3\xa9 Notes", "/home/ada/.config/\xc3\xa9t\xc3\xa9-notes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_support_dir(c.dir_name, c.os).string(), c.want);
  }
  // Without APPDATA the Windows rule falls back to the HOME folder itself. The name goes straight
  // below it with its capital kept, so X gives /home/ada/X and not a path under .config.
  ScopedEnv no_appdata("APPDATA", nullptr);
  EXPECT_EQ(_support_dir("X", OperatingSystem::windows).string(), "/home/ada/X");
}

TEST(Brand, MergesTheBrandFileOverTheDefaults) {
  TempDir dir;
  write_file(dir / "bad.json", "{not json");
  write_file(dir / "array.json", "[1, 2]");
  // The byte e9 followed by a quote is not valid UTF-8. The whole file is refused for it, not only
  // the member that holds it.
  write_file(dir / "latin1.json", "{\"app_name\": \"Caf\xe9\"}");
  write_file(dir / "renamed.json", R"({"support_dir_name": "Acme Notes", "extra": 7})");
  write_file(dir / "typed.json", R"({"app_name": 42, "tagline": "Ours."})");

  const Json defaults = _DEFAULT();
  // This number pins the size of the built-in profile. A member added to the defaults has to be
  // counted here and added to the shipped brand file too, which is compared with the defaults
  // further down.
  EXPECT_EQ(defaults.size(), 9u);
  // Each slug fails at a different stage: no file at all, text that does not parse, valid JSON
  // that is not an object, and bad encoding. All of them must end in the complete default profile
  // and not in an exception or a half-filled one.
  for (const char* slug : {"missing", "bad", "array", "latin1"}) {
    SCOPED_TRACE(slug);
    EXPECT_EQ(load_brand(dir.path(), slug), defaults);
  }

  // The file is laid over the defaults member by member: support_dir_name is replaced, the unknown
  // member extra is carried along, and app_name, which the file does not mention, keeps its
  // default.
  const Json renamed = load_brand(dir.path(), "renamed");
  EXPECT_EQ(renamed["support_dir_name"], "Acme Notes");
  EXPECT_EQ(renamed["extra"], 7);
  EXPECT_EQ(renamed["app_name"], "Quiverleaf Meeting Notes");
  const Brand brand = Brand::from(renamed);
  EXPECT_EQ(brand.support_dir_name, "Acme Notes");
  EXPECT_EQ(brand.tagline, "Record the meeting. Keep the notes. Nothing leaves this computer.");

  // A member of the wrong type stays in the profile, and the exported text keeps the default.
  const Brand typed = Brand::from(load_brand(dir.path(), "typed"));
  EXPECT_EQ(typed.app_name, "Quiverleaf Meeting Notes");
  EXPECT_EQ(typed.tagline, "Ours.");
}

// The slug rule is the stricter one, because a slug becomes part of a file name that is looked up,
// as renamed becomes renamed.json. A folder name may hold spaces, dots and accented letters, but
// no separator, and it may not be one of the two special names for this folder and its parent.
TEST(Brand, OnlySlugsAndSingleFolderNamesAreTaken) {
  struct Case { const char* text; bool slug; bool folder; };
  const Case cases[] = {
      {"quiverleaf", true, true},  {"Acme_2-b", true, true},       {"", false, false},
      {"..", false, false},        {".", false, false},            {"../x", false, false},
      {"/etc", false, false},      {"a/b", false, false},          {"Acme Notes", false, true},
      {"caf\xc3\xa9", false, true}, {"x.json", false, true},       {"..hidden", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(_is_slug(c.text), c.slug);
    EXPECT_EQ(_is_folder_name(c.text), c.folder);
  }
  // The explicit length of 3 matters: built from the literal alone, the string would end at the
  // zero byte and only the harmless name a would be tested. System calls also stop at a zero byte,
  // so such a name would reach a different folder than the one checked.
  EXPECT_FALSE(_is_folder_name(std::string("a\0b", 3)));
}

TEST(Brand, AHomeFolderThatIsNotOneNameGivesTheDefaultAndOneLine) {
  // These names climb upwards, start at the root, hold two levels or name an existing folder.
  // Brand::from must replace them itself, since the profile it gets here was built by hand and did
  // not pass through load_brand.
  for (const char* name : {"../../tmp/elsewhere", "/var/tmp/elsewhere", "a/b", "..", "."}) {
    SCOPED_TRACE(name);
    Json profile = _DEFAULT();
    profile["support_dir_name"] = name;
    std::vector<std::string> refused;
    const Brand brand = Brand::from(profile, &refused);
    EXPECT_EQ(brand.support_dir_name, "Quiverleaf Meeting Notes");
    // This is an ASSERT because the next line reads element 0, which would be out of range on an
    // empty list.
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0], "[Brand] support_dir_name is not a single folder name; the default home folder is used");
  }
  std::vector<std::string> refused;
  Json profile = _DEFAULT();
  profile["support_dir_name"] = "Acme Notes";
  EXPECT_EQ(Brand::from(profile, &refused).support_dir_name, "Acme Notes");
  EXPECT_TRUE(refused.empty());
}

TEST(Brand, ABrandNameThatIsNotASlugIsNotFollowedOutOfTheBrandFolder) {
  // A brand file outside the brand folder, reachable by climbing out of it.
  TempDir dir;
  write_file(dir / "evil.json", R"({"support_dir_name": "Evil", "app_name": "Evil"})");
  // The brand folder has to exist even though it stays empty: on POSIX systems a path such as
  // brand/../evil.json resolves only when brand is a real folder.
  std::filesystem::create_directories(dir / "brand");
  // What a name taken unchanged would reach from a brand folder.
  ASSERT_EQ(load_brand(dir / "brand", "../evil")["app_name"], "Evil");
  // Appending an absolute path with std::filesystem discards the left side, so this name leaves
  // the brand folder without any dots in it. The two assertions show that load_brand with an
  // explicit folder does no check of its own; the refusal tested below belongs to the form that
  // reads QVLF_BRAND.
  ASSERT_EQ(load_brand(dir / "brand", (dir / "evil").string())["app_name"], "Evil");

  for (const std::string& slug : {std::string("../evil"), (dir / "evil").string(), std::string()}) {
    SCOPED_TRACE(slug);
    ScopedEnv brand("QVLF_BRAND", slug.c_str());
    std::vector<std::string> refused;
    EXPECT_EQ(load_brand(&refused)["app_name"], "Quiverleaf Meeting Notes");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0],
              "[Brand] QVLF_BRAND is not a brand name (letters, digits, _ and -); the default brand is used");
  }
  // A valid slug must add nothing to the list. Only the report is checked here, because the
  // profile's content is compared in the next test.
  ScopedEnv plain("QVLF_BRAND", "quiverleaf");
  std::vector<std::string> refused;
  load_brand(&refused);
  EXPECT_TRUE(refused.empty());
}

TEST(Brand, ShippedProfileMatchesTheDefaults) {
  // This reads the brand file from the source tree, not an installed copy. The file and the
  // built-in defaults must stay equal member for member, so a change to one needs the same change
  // to the other.
  const Json shipped = load_brand(std::filesystem::path(QVLF_SOURCE_DIR) / "brand", "quiverleaf");
  EXPECT_EQ(shipped, _DEFAULT());
}

// A new fixture is built for each test, so no settings file or stored key carries over. The member
// order matters: home holds a plain pointer to out and paths below dir, and since members are
// destroyed in reverse order, home goes first. The constructor only names the home folder and does
// not create it, which the first test relies on.
class ConfigTest : public ::testing::Test {
 protected:
  ConfigTest() {
    home.locations = Locations::under(dir / "home");
    home.credentials = memory_credential_store();
    home.diagnostics = &out;
  }
  TempDir dir;
  std::ostringstream out;
  Home home;
};

TEST_F(ConfigTest, MissingFileGivesDefaultsAndCreatesNothing) {
  // A first start is not a failure: a missing file gives the defaults with no diagnostic line, and
  // reading must not create the home folder as a side effect.
  EXPECT_EQ(load_config(home), Settings{});
  EXPECT_EQ(out.str(), "");
  EXPECT_FALSE(std::filesystem::exists(home.locations.support_dir));
}

TEST_F(ConfigTest, TakesKnownKeysAndDropsOthers) {
  write_file(home.locations.settings_path,
             R"({"auto_transcribe": "no", "model_size": "small", "colour": "red", "vocabulary": ["x"]})");
  const Settings settings = load_config(home);
  EXPECT_TRUE(settings.auto_transcribe);  // any text but "" reads as on
  EXPECT_EQ(settings.model_size, "small");
  EXPECT_EQ(settings.vocabulary, "");  // not text: the default
  EXPECT_EQ(settings.appearance, "system");

  // Saving writes the file anew from the Settings fields, so a key that has no field, such as
  // colour, is gone after the first save.
  save_config(home, settings);
  EXPECT_EQ(read_file(home.locations.settings_path).find("colour"), std::string::npos);
}

TEST(SettingsFile, TheSwitchReadsAsTheWindowAlwaysReadIt) {
  struct Case {
    Json value;
    bool on;
  };
  // The table agrees with JavaScript's idea of truth: null and both zeros are off, while an empty
  // array or object is on. Code that tested containers for emptiness would turn the last two rows
  // off.
  const Case cases[] = {{false, false}, {nullptr, false}, {0, false},   {0.0, false},         {"", false},
                        {true, true},   {1, true},        {"no", true}, {Json::array(), true}, {Json::object(), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(_settings_from(Json{{"auto_transcribe", c.value}}).auto_transcribe, c.on);
  }
  // A missing key is not the same as null: missing gives the default, which is on, while the null
  // row above reads as off. A root that is not an object gives the defaults as a whole.
  EXPECT_TRUE(_settings_from(Json::object()).auto_transcribe);
  EXPECT_EQ(_settings_from(Json::array()), Settings{});
}

TEST(SettingsFile, TextOfAnotherTypeReadsAsTheDefault) {
  // Nothing is converted to text: the number 1 does not become "1". The list covers the text
  // fields with a mix of wrong types and leaves out auto_transcribe, which has its own reading
  // rule.
  const Json object = {{"appearance", 1},       {"input_device", nullptr},  {"model_size", Json::array()},
                       {"vocabulary", true},    {"notes_backend", 2.5},     {"ollama_url", Json::object()},
                       {"ollama_model", false}, {"openrouter_api_key", 7},  {"openrouter_model", nullptr}};
  EXPECT_EQ(_settings_from(object), Settings{});
}

TEST(SettingsFile, EveryFieldRoundTripsInTheFixedOrder) {
  // Each value differs from its default, so a field forgotten in either direction comes back as
  // the default and fails the final comparison. A new setting should be added here with a value
  // that is not its default.
  const Settings s{.appearance = "dark",
                         .input_device = "USB Mic",
                         .auto_transcribe = false,
                         .model_size = "small",
                         .vocabulary = "Acme",
                         .notes_backend = "off",
                         .ollama_url = "http://127.0.0.1:1",
                         .ollama_model = "qwen",
                         .openrouter_api_key = "sk-1",
                         .openrouter_model = "x/y"};
  const Json object = _settings_json(s);
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  // This order is not alphabetical, so it holds only while Json keeps members in the order they
  // were inserted; a sorting map would put auto_transcribe second. The API key is part of this
  // object, although save_config leaves it out of the file once the store has it.
  EXPECT_EQ(keys, (std::vector<std::string>{"appearance", "input_device", "auto_transcribe", "model_size", "vocabulary",
                                            "notes_backend", "ollama_url", "ollama_model", "openrouter_api_key",
                                            "openrouter_model"}));
  EXPECT_EQ(_settings_from(object), s);
}

TEST_F(ConfigTest, BadFilesGiveDefaultsAndOneLine) {
  struct Case { const char* name; std::string content; };
  const Case cases[] = {{"invalid JSON", "{\"appearance\": "},
                        {"not UTF-8", "{\"vocabulary\": \"caf\xe9\"}"},
                        {"not an object", "[\"dark\"]"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stream is shared by the cases, so it is emptied first; otherwise the second case would
    // count two line breaks.
    out.str("");
    write_file(home.locations.settings_path, c.content);
    EXPECT_EQ(load_config(home), Settings{});
    const std::string printed = out.str();
    // Searching backwards from position 0 can match only at the start, so this is a test for the
    // prefix. The text after it depends on the kind of failure and is left open.
    EXPECT_EQ(printed.rfind("[Config] Load failed: ", 0), 0u) << printed;
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1);
    EXPECT_EQ(read_file(home.locations.settings_path), c.content);  // the user's file is left alone
  }
}

TEST_F(ConfigTest, ALoadFailureSaysWhereButNeverQuotesTheFile) {
  // An older file still holding the key, broken next to it: the parser's own message would quote the key.
  struct Case { const char* name; std::string content; };
  // In the first case the string breaks off in the middle of the key, in the second the closing
  // brace is missing, and in the third the key stands again outside quotes, where a parser would
  // name it as the unexpected word.
  const Case cases[] = {
      {"line break inside the key", "{\"openrouter_api_key\": \"sk-or-v1-4f2a\n9c\"}"},
      {"cut off after the key", "{\"openrouter_api_key\": \"sk-or-v1-4f2a9c\""},
      {"a stray word after the key", "{\"openrouter_api_key\": \"sk-or-v1-4f2a9c\" sk-or-v1-4f2a9c}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    out.str("");
    write_file(home.locations.settings_path, c.content);
    EXPECT_EQ(load_config(home).openrouter_api_key, "");
    const std::string printed = out.str();
    EXPECT_EQ(printed.find("sk-or"), std::string::npos) << printed;
    // The middle of the key is searched for as well, because a message could quote just a part of
    // it. In the first case the text up to the line break ends in 4f2a.
    EXPECT_EQ(printed.find("4f2a"), std::string::npos) << printed;
    // MatchesRegex has to match the complete text, so anything printed before or after this one
    // line fails too. A byte position is enough to find the error and gives away nothing of the
    // content.
    EXPECT_THAT(printed, ::testing::MatchesRegex("\\[Config\\] Load failed: settings\\.json is not valid JSON "
                                                 "\\(byte [0-9]+\\)\\.\n"));
  }
}

TEST_F(ConfigTest, SavingWritesThroughALinkAndKeepsTheFileMode) {
  namespace fs = std::filesystem;
  const fs::perms owner_only = fs::perms::owner_read | fs::perms::owner_write;
  fs::create_directories(home.locations.support_dir);
  const fs::path real = dir / "dotfiles" / "quiverleaf.json";
  write_file(real, "{}");
  // Owner-only is narrower than the mode a new file usually gets, so a save that created a fresh
  // file without copying the mode would show up.
  fs::permissions(real, owner_only);
  fs::create_symlink(real, home.locations.settings_path);

  Settings settings;
  settings.model_size = "small";
  save_config(home, settings);
  EXPECT_EQ(out.str(), "");
  // Writing a new file and renaming it over the settings path would replace the link with a plain
  // file and leave the linked file stale. The save therefore has to act on the link's target, and
  // the next check looks for the new value there.
  EXPECT_TRUE(fs::is_symlink(home.locations.settings_path));
  EXPECT_NE(read_file(real).find("\"model_size\": \"small\""), std::string::npos);
  EXPECT_EQ(fs::status(real).permissions(), owner_only);
  EXPECT_EQ(load_config(home).model_size, "small");

  // A plain file keeps its mode as well, and nothing of the writing is left beside it.
  fs::remove(home.locations.settings_path);
  write_file(home.locations.settings_path, "{}");
  fs::permissions(home.locations.settings_path, owner_only);
  save_config(home, settings);
  EXPECT_EQ(fs::status(home.locations.settings_path).permissions(), owner_only);
  std::vector<std::string> files;
  // Folders are passed over, so a temporary file left by the save is what would make this list
  // longer than one name.
  for (const auto& entry : fs::directory_iterator(home.locations.support_dir))
    if (!entry.is_directory()) files.push_back(entry.path().filename().string());
  EXPECT_EQ(files, std::vector<std::string>{"settings.json"});
}

TEST_F(ConfigTest, SavesTheExactFileWithoutTheKey) {
  Settings settings = load_config(home);
  settings.vocabulary = "Zo\xc3\xab, \xe5\xa4\xa7\xe9\x98\xaa, \xf0\x9f\x98\x80";
  settings.openrouter_api_key = "sk-or-secret";
  save_config(home, settings);
  // The whole text is compared, so the two-space indent, the member order and the absence of a
  // final line break are fixed as well. There is no openrouter_api_key member: the key went to the
  // credential store instead.
  EXPECT_EQ(read_file(home.locations.settings_path),
            "{\n"
            "  \"appearance\": \"system\",\n"
            "  \"input_device\": \"\",\n"
            "  \"auto_transcribe\": true,\n"
            "  \"model_size\": \"base\",\n"
            "  \"vocabulary\": \"Zo\\u00eb, \\u5927\\u962a, \\ud83d\\ude00\",\n"
            "  \"notes_backend\": \"auto\",\n"
            "  \"ollama_url\": \"http://127.0.0.1:11434\",\n"
            "  \"ollama_model\": \"llama3.1:8b\",\n"
            "  \"openrouter_model\": \"anthropic/claude-haiku-4.5\"\n"
            "}");
  EXPECT_EQ(home.credentials->read("openrouter_api_key"), "sk-or-secret");
  EXPECT_EQ(load_config(home).openrouter_api_key, "sk-or-secret");
  // The loaded settings equal the saved ones although the file lacks the key, because load_config
  // adds it from the store.
  EXPECT_EQ(load_config(home), settings);

  // Saving an emptied key removes the entry, so the read gives no value at all and not an empty
  // text.
  settings.openrouter_api_key = "";
  save_config(home, settings);
  EXPECT_EQ(home.credentials->read("openrouter_api_key"), std::nullopt);
}

TEST_F(ConfigTest, KeyFromAnOlderFileMovesToTheStoreOnSave) {
  write_file(home.locations.settings_path, R"({"openrouter_api_key": "sk-old"})");
  const Settings settings = load_config(home);
  EXPECT_EQ(settings.openrouter_api_key, "sk-old");
  save_config(home, settings);
  EXPECT_EQ(read_file(home.locations.settings_path).find("sk-old"), std::string::npos);
  EXPECT_EQ(home.credentials->read("openrouter_api_key"), "sk-old");

  home.credentials->write("openrouter_api_key", "sk-store");  // the store wins over the file
  write_file(home.locations.settings_path, R"({"openrouter_api_key": "sk-file"})");
  EXPECT_EQ(load_config(home).openrouter_api_key, "sk-store");
}

// The key an older version kept in settings.json moves to the store when the settings are read, and leaves the
// file only once the store holds it for good: a store that does not answer must not cost the key.
TEST_F(ConfigTest, KeyFromAnOlderFileMovesToTheStoreAtLoad) {
  using Held = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    // These two act at different times. reads_answered holds while the settings are loaded; after
    // that, writes_kept sets both switches of the store, for the save and for the reload at the
    // end of the case.
    bool reads_answered, writes_kept;
    Held held_before;
    std::string loaded;
    Held held_after_load;
    bool file_keeps_key_after_load;
    Held held_after_save;
    bool file_keeps_key_after_save;
  };
  const Held old_key = {{"openrouter_api_key", "sk-old"}};
  // In the last case the load gets no answer, takes sk-old from the file and leaves it there. By
  // the time of the save the store answers, so the key moves over and the file loses it. In the
  // case before, the store stays silent and the file remains the only place that has the key.
  const Case cases[] = {
      {"an empty store takes it", true, true, {}, "sk-old", old_key, false, old_key, false},
      {"the store's own key wins and the stale copy goes", true, true, {{"openrouter_api_key", "sk-store"}},
       "sk-store", {{"openrouter_api_key", "sk-store"}}, false, {{"openrouter_api_key", "sk-store"}}, false},
      {"a silent store: the file keeps it", false, false, {}, "sk-old", {}, true, {}, true},
      {"silent at load, answering by Save", false, true, {}, "sk-old", {}, true, old_key, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<testing::TestCredentialStore>();
    store->held = c.held_before;
    store->reads_answered = c.reads_answered;
    // The test keeps its own shared pointer to the store, so it can look at the held entries and
    // flip the switches behind load_config and save_config.
    home.credentials = store;
    write_file(home.locations.settings_path, R"({"model_size": "small", "openrouter_api_key": "sk-old"})");

    const Settings settings = load_config(home);
    EXPECT_EQ(settings.openrouter_api_key, c.loaded);
    // The key counts as known even when the store is silent, because the file supplied it. That
    // allows the later save to hand it to the store.
    EXPECT_TRUE(settings.openrouter_key_known);
    EXPECT_EQ(settings.model_size, "small");
    EXPECT_EQ(store->held, c.held_after_load);
    const std::string after_load = read_file(home.locations.settings_path);
    EXPECT_EQ(after_load.find("sk-old") != std::string::npos, c.file_keeps_key_after_load) << after_load;
    EXPECT_NE(after_load.find("\"model_size\": \"small\""), std::string::npos) << after_load;  // the rest stays

    store->reads_answered = store->writes_kept = c.writes_kept;  // the store as it is by Save
    save_config(home, settings);
    EXPECT_EQ(store->held, c.held_after_save);
    const std::string after_save = read_file(home.locations.settings_path);
    EXPECT_EQ(after_save.find("sk-old") != std::string::npos, c.file_keeps_key_after_save) << after_save;
    EXPECT_EQ(load_config(home).openrouter_api_key, c.loaded);  // nothing lost across a restart
  }
  // The stream is not emptied between the cases, so this covers all four: a silent store is no
  // reason for a diagnostic line.
  EXPECT_EQ(out.str(), "");
}

// A store that does not answer at start leaves the key unknown, and saving an unknown key leaves the stored one.
TEST_F(ConfigTest, AKeyTheStoreDidNotGiveIsNotOverwritten) {
  auto store = std::make_shared<testing::TestCredentialStore>();
  store->held = {{"openrouter_api_key", "sk-stored"}};
  store->reads_answered = false;
  home.credentials = store;
  Settings settings = load_config(home);
  // The empty text alone would be ambiguous, since saving an empty key deletes the stored entry.
  // This flag tells "not known" from "emptied", and without it the save below would ask for the
  // deletion of sk-stored.
  EXPECT_FALSE(settings.openrouter_key_known);
  EXPECT_EQ(settings.openrouter_api_key, "");
  save_config(home, settings);
  EXPECT_EQ(store->held.at("openrouter_api_key"), "sk-stored");

  store->reads_answered = true;
  EXPECT_EQ(load_config(home).openrouter_api_key, "sk-stored");
  EXPECT_TRUE(load_config(home).openrouter_key_known);
  // The settings still come from the first load, so the key is the same empty text as before. Only
  // the flag changes, and that alone turns the save into a removal.
  settings.openrouter_key_known = true;  // the user emptied the field
  save_config(home, settings);
  EXPECT_TRUE(store->held.empty());
}

TEST_F(ConfigTest, SaveFailureIsReportedNotThrown) {
  write_file(dir / "blocker", "a file where the home folder should be");
  // A path below a regular file cannot be created whatever rights the user has, so this fails for
  // an administrator as well, where a read-only folder might not.
  home.locations = Locations::under(dir / "blocker" / "home");
  EXPECT_NO_THROW(save_config(home, Settings{}));
  EXPECT_EQ(out.str().rfind("[Config] Save failed: ", 0), 0u) << out.str();
}

TEST(EnsureDirs, CreatesTheThreeFoldersAndToleratesThem) {
  TempDir dir;
  const Locations loc = Locations::under(dir / "a" / "b");
  ensure_dirs(loc);
  // The second call finds the folders in place and must not treat that as an error.
  ensure_dirs(loc);
  EXPECT_TRUE(std::filesystem::is_directory(loc.recordings_dir));
  EXPECT_TRUE(std::filesystem::is_directory(loc.models_dir));
  // This also fixes the folder's name, because is_empty throws when the path does not exist.
  EXPECT_TRUE(std::filesystem::is_empty(loc.support_dir / "Recordings"));
  write_file(dir / "file", "x");
  // Unlike save_config, ensure_dirs lets the failure out, so its caller has to handle the
  // exception.
  EXPECT_THROW(ensure_dirs(Locations::under(dir / "file")), std::filesystem::filesystem_error);
}

TEST(CredentialStore, FallsBackToMemoryWithoutASecretService) {
  ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  std::ostringstream out;
  auto store = platform_credential_store("Quiverleaf Meeting Notes (test)", out);
  EXPECT_EQ(store->read("openrouter_api_key"), std::nullopt);
  // A write counts as successful even when the value lasts only for this run. A caller that needs
  // the difference has to use keep, as the next test does. The second write must replace the first
  // value.
  EXPECT_TRUE(store->write("openrouter_api_key", "sk-or-in-memory"));
  EXPECT_TRUE(store->write("openrouter_api_key", "sk-or-in-memory-2"));
  EXPECT_EQ(store->read("openrouter_api_key"), "sk-or-in-memory-2");
  const std::string printed = out.str();
  EXPECT_EQ(printed.rfind("[Config] ", 0), 0u);
  // The line about the missing service appears once for the whole sequence of reads and writes,
  // not once for each call.
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1);  // said once
  EXPECT_EQ(printed.find("sk-or"), std::string::npos);
}

// Without a session bus nothing says what a keyring holds: silence, not "no key", until this run writes one.
TEST(CredentialStore, WithoutASecretServiceAKeyNotWrittenIsUnknown) {
  ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  std::ostringstream out;
  auto store = platform_credential_store("Quiverleaf Meeting Notes (test)", out);
  using Found = CredentialStore::Found;
  EXPECT_EQ(store->lookup("openrouter_api_key").found, Found::no_answer);
  // A caller about to delete another copy of the secret depends on this answer: after
  // this_run_only, the copy in the settings file has to stay.
  EXPECT_EQ(store->keep("openrouter_api_key", "sk-or-1"), CredentialStore::Kept::this_run_only);
  EXPECT_EQ(store->lookup("openrouter_api_key"), (CredentialStore::Lookup{Found::secret, "sk-or-1"}));
  EXPECT_EQ(store->keep("openrouter_api_key", ""), CredentialStore::Kept::this_run_only);
  EXPECT_EQ(store->lookup("openrouter_api_key").found, Found::nothing);  // emptied in this run
}

TEST(CredentialStore, UsesTheSecretServiceWhenOneAnswers) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no D-Bus session (run under scripts/with_services.sh)";
  std::ostringstream out;
  // The process id in the service name keeps test runs at the same time from reading or deleting
  // each other's entry.
  const std::string service = "Quiverleaf Meeting Notes test " + std::to_string(::getpid());
  auto store = platform_credential_store(service, out);
  ASSERT_TRUE(store->write("openrouter_api_key", "sk-or-keyring"));
  // Without this check the in-memory fallback could accept the write too. The fallback prints a
  // line, so silence shows that the real service took the value.
  EXPECT_EQ(out.str(), "") << "the Secret Service did not answer";
  // A second store (as after a restart) reads the same entry back from the service, not from memory.
  auto again = platform_credential_store(service, out);
  EXPECT_EQ(again->read("openrouter_api_key"), "sk-or-keyring");
  // Writing an empty text deletes the entry, which also clears the test's entry out of the user's
  // keyring. A third store then confirms that it is gone from the service.
  ASSERT_TRUE(again->write("openrouter_api_key", ""));
  EXPECT_EQ(platform_credential_store(service, out)->read("openrouter_api_key"), std::nullopt);
}

// A locked keyring whose unlock prompt cannot be shown holds its entry but gives no secret: that is no answer, not
// "no entry". Run in a D-Bus session with a keyring of its own, since locking the shared one would touch every
// other test.
TEST(CredentialStore, ALockedEntryIsNoAnswerAndSavingKeepsIt) {
  using Found = CredentialStore::Found;
  // This test runs in two roles. The outer run starts this same binary again inside a private
  // D-Bus session with the variable set, and that inner run takes this branch and does the actual
  // checks.
  if (std::getenv("QVLF_PRIVATE_KEYRING")) {
    std::ostringstream out;
    const std::string service = "Quiverleaf Meeting Notes locked test";
    // The entry must be lasting before the keyring is locked; a value held only in memory would
    // stay readable and the checks below would prove nothing.
    ASSERT_EQ(platform_credential_store(service, out)->keep("openrouter_api_key", "sk-or-locked"),
              CredentialStore::Kept::lasting)
        << out.str();
    const auto locked = testing::run_process(
        {"/usr/bin/env", "gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
         "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
         "['/org/freedesktop/secrets/aliases/default']"},
        "");
    ASSERT_EQ(locked.status, 0) << locked.err;

    TempDir dir;
    Home home;
    home.locations = Locations::under(dir / "home");
    home.credentials = platform_credential_store(service, out);
    home.diagnostics = &out;
    EXPECT_EQ(home.credentials->lookup("openrouter_api_key").found, Found::no_answer);
    // The Secret Service can search a locked collection by attributes, so a missing entry is
    // certain while an existing one only withholds its secret.
    EXPECT_EQ(home.credentials->lookup("another_key").found, Found::nothing);  // locked, yet surely absent
    const Settings settings = load_config(home);
    EXPECT_FALSE(settings.openrouter_key_known);
    save_config(home, settings);
    EXPECT_EQ(home.credentials->lookup("openrouter_api_key").found, Found::no_answer);  // still there
    // Returning here keeps the inner run from starting yet another session of its own.
    return;
  }
  for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon", "gdbus"})
    if (testing::run_process({"/bin/sh", "-c", std::string("command -v ") + tool}, "").status != 0)
      GTEST_SKIP() << tool << " is not installed";
  TempDir dir;
  for (const char* folder : {"run", "data", "home"}) std::filesystem::create_directories(dir / folder);
  // The runtime folder is meant to be accessible to its owner alone, as the XDG rules for
  // XDG_RUNTIME_DIR demand.
  std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
  // The link is resolved here because /proc/self means whichever process reads it; passed on
  // unresolved, it would name the shell or the launcher.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // No display: the unlock prompt fails at once, as a dismissed one does.
  const auto r = testing::run_process(
      {"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "dbus-run-session", "--", "/bin/sh", "-c",
       "eval \"$(printf qvlf-test | gnome-keyring-daemon --unlock --components=secrets)\" && exec \"$@\"", "sh",
       self, "--gtest_filter=CredentialStore.ALockedEntryIsNoAnswerAndSavingKeepsIt"},
      "",
      {{"QVLF_PRIVATE_KEYRING", "1"},
       {"XDG_RUNTIME_DIR", (dir / "run").string()},
       {"XDG_DATA_HOME", (dir / "data").string()},
       {"HOME", (dir / "home").string()}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // A status of 0 is not enough: googletest also succeeds when the filter matches nothing or the
  // test is skipped. The filter repeats this test's name as text, so renaming the test means
  // changing it there too.
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

TEST(Log, LineFormatCutsMicroseconds) {
  struct Case { int h, m, s, us; const char* want; };
  const Case cases[] = {{12, 0, 0, 999999, "[12:00:00.999] x\n"},
                        {0, 0, 0, 0, "[00:00:00.000] x\n"},
                        {23, 59, 59, 1500, "[23:59:59.001] x\n"}};
  // Microseconds are divided down, not rounded: 999999 stays at .999, where rounding would need a
  // fourth digit or a carry into the seconds, and 1500 gives .001.
  for (const auto& c : cases) EXPECT_EQ(format_log_line(c.h, c.m, c.s, c.us, "x"), c.want);
}

// The debug log's file is fixed once per process, so all file-level log behaviour is in one test.
TEST(Log, AppendsWholeLinesAndEmptiesPastTheLimit) {
  TempDir dir;
  const auto path = dir / "debug.log";
  set_log_file(path);

  // The size is checked before a line is added. At exactly LOG_MAX_BYTES the first call still
  // appends and takes the file over the limit, and the second call finds it too large and empties
  // it first.
  write_file(path, std::string(LOG_MAX_BYTES, 'a'));
  log("[Record] at the limit");
  EXPECT_GT(std::filesystem::file_size(path), LOG_MAX_BYTES);  // exactly the limit is kept

  log("[Record] past the limit");
  std::string text = read_file(path);
  // The 39 bytes are 15 for the time in brackets and its space, 23 for the message and 1 for the
  // line break.
  EXPECT_EQ(text.size(), 39u);  // emptied, then one line
  EXPECT_NE(text.find("] [Record] past the limit\n"), std::string::npos);

  std::filesystem::remove(path);
  // Four threads write 200 lines each, which gives the 800 counted below. The long tail of 300
  // letters makes it more likely that unsynchronised writes would mix.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) log("[Process] thread " + std::to_string(t) + " " + std::string(300, 'x'));
    });
  for (auto& th : threads) th.join();
  std::istringstream lines(read_file(path));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    // The prefix takes 15 bytes and "[Process] thread 0 " takes 19; getline drops the line break.
    // Two lines run together or torn apart would have another length.
    EXPECT_EQ(line.size(), 15u + 19u + 300u) << line.substr(0, 40);
  }
  EXPECT_EQ(count, 800);
  // The log path belongs to the whole process, so it is taken off this folder before dir goes away
  // at the end of the test.
  set_log_file({});
}

}  // namespace
}  // namespace qvlf
