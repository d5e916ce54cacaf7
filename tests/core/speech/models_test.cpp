/*
 * Checks the catalogue of speech model sizes and how ModelManager recognises, measures and
 * downloads them. The first tests are tables run over lookups and over small folder trees built in
 * temporary directories. The download tests share a fixture that owns one debug log: a fake hub on
 * a local HTTP server publishes a generated model, HF_ENDPOINT points the downloader at it, and
 * the checks compare progress reports, recorded requests, files on disk and log lines. The
 * variable has to be set before download is called, and each scenario starts from a new home
 * folder, because files already there change what is fetched.
 */
#include "core/speech/models.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <sstream>

#include "base/log.h"
#include "support/scoped_env.h"
#include "support/fake_hub.h"
#include "support/temp_dir.h"
#include "support/whisper_model_generator.h"
#include "asr/model_file.h"
#include "asr/vad.h"

namespace qvlf {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using testing::ScopedEnv;

TEST(ModelManager, SizesAndNotes) {
  // Order matters as well as content: downloaded() reports the sizes it finds in this same order,
  // as the folder tests below expect.
  EXPECT_EQ(std::vector<std::string_view>(MODEL_SIZES.begin(), MODEL_SIZES.end()),
            (std::vector<std::string_view>{"tiny", "base", "small", "medium", "large-v3-turbo", "large-v3"}));
  EXPECT_STREQ(DEFAULT_MODEL, "base");
  struct Case { const char* size; const char* note; const char* repository; const char* folder; };
  // The folder is the repository with "models--" in front and its slash turned into "--", so
  // "Systran/faster-whisper-tiny" becomes "models--Systran--faster-whisper-tiny". Among the
  // offered sizes only the turbo one has a different owner, so it cannot be derived from the
  // common pattern. Unlisted names keep their letter case and get an empty note, while an empty
  // size gives empty text for all three lookups instead of a half-built name.
  const Case cases[] = {
      {"tiny", "Fastest, and it will mishear names.", "Systran/faster-whisper-tiny",
       "models--Systran--faster-whisper-tiny"},
      {"base", "The default. A good balance on most computers.", "Systran/faster-whisper-base",
       "models--Systran--faster-whisper-base"},
      {"small", "Noticeably better on accents and crosstalk. Slower.", "Systran/faster-whisper-small",
       "models--Systran--faster-whisper-small"},
      {"medium", "Best accuracy here, and slow enough to leave running.", "Systran/faster-whisper-medium",
       "models--Systran--faster-whisper-medium"},
      {"large-v3-turbo", "Close to the best accuracy, in many languages. Needs a recent computer.",
       "mobiuslabsgmbh/faster-whisper-large-v3-turbo", "models--mobiuslabsgmbh--faster-whisper-large-v3-turbo"},
      {"large-v3", "The most accurate. Slow on most laptops.", "Systran/faster-whisper-large-v3",
       "models--Systran--faster-whisper-large-v3"},
      // Not offered: no note, and the hub's own naming.
      {"large-v2", "", "Systran/faster-whisper-large-v2", "models--Systran--faster-whisper-large-v2"},
      {"Base", "", "Systran/faster-whisper-Base", "models--Systran--faster-whisper-Base"},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(ModelManager::note(c.size), c.note);
    EXPECT_EQ(ModelManager::repository(c.size), c.repository);
    EXPECT_EQ(ModelManager::folder_name(c.size), c.folder);
  }
  // Catches a size added to MODEL_SIZES without a note, which the fixed table above would not
  // notice.
  for (std::string_view size : MODEL_SIZES) EXPECT_FALSE(ModelManager::note(size).empty()) << size;
}

// A size that cannot fit is said at selection, with the figures; a machine with room, or one that cannot tell,
// hears nothing.
TEST(ModelManager, MemoryWarningAtSelection) {
  const std::uint64_t turbo = ModelManager::memory_needed("large-v3-turbo");
  const std::uint64_t large = ModelManager::memory_needed("large-v3");
  // Up to medium each size needs more; turbo, with four decoder layers, needs less than medium's twenty-four;
  // the two large ones need their int8 weights (0.8 and 1.6 GB) and more.
  std::uint64_t previous = 0;
  // The loop stops at medium because need does not simply grow along the list: the turbo size
  // comes after medium yet has to stay below it. Starting from zero also proves that tiny has a
  // known, non-zero need.
  for (std::string_view size : {"tiny", "base", "small", "medium"}) {
    EXPECT_GT(ModelManager::memory_needed(size), previous) << size;
    previous = ModelManager::memory_needed(size);
  }
  EXPECT_LT(turbo, ModelManager::memory_needed("medium"));
  EXPECT_GT(large, ModelManager::memory_needed("medium"));
  EXPECT_GT(turbo, 800'000'000u);
  EXPECT_GT(large, 1'550'000'000u);
  // Zero stands for "not known". memory_warning has to keep that apart from a real need, and the
  // last row of the table holds it to silence even with 1,000 bytes available.
  EXPECT_EQ(ModelManager::memory_needed("large-v2"), 0u);

  struct Case { const char* size; std::uint64_t available; std::string want; };
  // The two large-v3 rows pin the boundary: one byte short warns, exactly enough does not. The
  // same 1,000,000,000 bytes are too few for turbo but enough for tiny, so the answer depends on
  // the size and not on a fixed floor. Expected figures go through asr::memory_text, so a change
  // in how it rounds does not break these rows, except for the literal "1.0 GB".
  const Case cases[] = {
      {"large-v3", large - 1,
       "This model needs about " + asr::memory_text(large) + " of memory and this computer has " +
           asr::memory_text(large - 1) + " free, so it will not load. Choose a smaller model."},
      {"large-v3-turbo", 1'000'000'000,
       "This model needs about " + asr::memory_text(turbo) +
           " of memory and this computer has 1.0 GB free, so it will not load. Choose a smaller model."},
      {"large-v3", large, ""},
      {"large-v3-turbo", 1'000'000'000'000, ""},
      {"tiny", 1'000'000'000, ""},
      {"large-v2", 1'000, ""},  // unknown needs: nothing to say
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(ModelManager::memory_warning(c.size, c.available), c.want);
  }
  // Asked of the system: this machine has room for tiny.
  EXPECT_EQ(ModelManager::memory_warning("tiny"), "");
}

TEST(ModelManager, FolderRules) {
  using Layout = std::function<void(const fs::path& models, const fs::path& elsewhere)>;
  const std::string prefix = "models--Systran--faster-whisper-";
  struct Case { const char* name; Layout layout; std::vector<std::string> want; };
  // Each layout starts from an existing, empty models folder and changes it; the wanted list is
  // what downloaded() must then report. Together the rows say that a size counts when a folder
  // with its repository's name holds a model.bin that is a file or a link leading to one, at the
  // top or deeper down.
  const Case cases[] = {
      {"no models folder", [](const fs::path& m, const fs::path&) { fs::remove_all(m); }, {}},
      {"empty models folder", [](const fs::path&, const fs::path&) {}, {}},
      {"model.bin two levels down",
       [&](const fs::path& m, const fs::path&) { testing::write_file(m / (prefix + "base") / "snapshots" / "abc" / "model.bin", "x"); },
       {"base"}},
      {"model.bin right inside the entry",
       [&](const fs::path& m, const fs::path&) { testing::write_file(m / (prefix + "medium") / "model.bin", "x"); },
       {"medium"}},
      {"a name that continues after the size",
       [&](const fs::path& m, const fs::path&) { testing::write_file(m / (prefix + "base.en") / "s" / "1" / "model.bin", "x"); },
       {"base"}},
      {"everything except model.bin",
       [&](const fs::path& m, const fs::path&) {
         // A download that has not finished can leave the small files and a partial model.bin
         // behind. Counting any of these as a model would report a size as present before its
         // weights are.
         const fs::path s = m / (prefix + "small") / "snapshots" / "abc";
         for (const char* f : {"config.json", "tokenizer.json", "vocabulary.txt", "model.bin.incomplete"})
           testing::write_file(s / f, "x");
         testing::write_file(m / (prefix + "small") / "blobs" / "0123.incomplete", "x");
       },
       {}},
      {"model.bin as a link to a file",
       [&](const fs::path& m, const fs::path&) {
         const fs::path repo = m / (prefix + "tiny");
         testing::write_file(repo / "blobs" / "abc", "x");
         fs::create_directories(repo / "snapshots" / "c");
         // A relative link target is resolved from the folder that holds the link, so two steps up
         // from snapshots/c reach the repository folder and then blobs/abc. This is the layout in
         // which the name in the snapshot is only a link to the stored bytes.
         fs::create_symlink("../../blobs/abc", repo / "snapshots" / "c" / "model.bin");
       },
       {"tiny"}},
      {"a dangling model.bin link",
       [&](const fs::path& m, const fs::path&) {
         fs::create_directories(m / (prefix + "tiny") / "snapshots" / "c");
         // The link entry itself exists although its target does not, so a check that looks only
         // at the directory entry would wrongly accept it. The link has to be followed to an
         // actual file.
         fs::create_symlink("../../blobs/missing", m / (prefix + "tiny") / "snapshots" / "c" / "model.bin");
       },
       {}},
      {"a link to a folder is not followed",
       [&](const fs::path& m, const fs::path& elsewhere) {
         testing::write_file(elsewhere / "model.bin", "x");
         fs::create_directories(m / (prefix + "small") / "snapshots");
         // The target holds a real model.bin but lies in a separate temporary directory, outside
         // the models tree. A search that entered linked folders would find it and report small.
         fs::create_directory_symlink(elsewhere, m / (prefix + "small") / "snapshots" / "c");
       },
       {}},
      {"a folder named model.bin",
       [&](const fs::path& m, const fs::path&) { fs::create_directories(m / (prefix + "tiny") / "model.bin"); }, {}},
      {"names compare case-sensitively",
       [](const fs::path& m, const fs::path&) {
         testing::write_file(m / "models--systran--faster-whisper-medium" / "model.bin", "x");
         testing::write_file(m / "models--Systran--faster-whisper-Medium" / "model.bin", "x");
       },
       {}},
      {"an entry that is a file", [&](const fs::path& m, const fs::path&) { testing::write_file(m / (prefix + "tiny"), "x"); }, {}},
      {"model.bin outside any model folder",
       [](const fs::path& m, const fs::path&) { testing::write_file(m / "other" / "model.bin", "x"); }, {}},
      {"the large sizes, each in its own repository's folder",
       [](const fs::path& m, const fs::path&) {
         const fs::path turbo = m / "models--mobiuslabsgmbh--faster-whisper-large-v3-turbo";
         testing::write_file(turbo / "s" / "1" / "model.bin", "x");
         testing::write_file(m / "models--Systran--faster-whisper-large-v3" / "s" / "2" / "model.bin", "x");
       },
       {"large-v3-turbo", "large-v3"}},
      {"a turbo folder under large-v3's owner is not large-v3",
       [&](const fs::path& m, const fs::path&) {
         // The folder name begins with the whole of large-v3's folder name, so a plain prefix
         // match would report large-v3 here. The base.en row above shows that some continuations
         // are accepted; this one must not be.
         testing::write_file(m / (prefix + "large-v3-turbo") / "model.bin", "x");
       },
       {}},
      {"turbo under Systran's name is not the turbo size either",
       [](const fs::path& m, const fs::path&) {
         testing::write_file(m / "models--Systran--faster-whisper-large-v3-turbo" / "model.bin", "x");
         testing::write_file(m / "models--mobiuslabsgmbh--faster-whisper-large-v3" / "model.bin", "x");
       },
       {}},
      {"several sizes, reported in size order",
       [&](const fs::path& m, const fs::path&) {
         testing::write_file(m / (prefix + "medium") / "a" / "model.bin", "x");
         testing::write_file(m / (prefix + "tiny") / "b" / "model.bin", "x");
         // A second folder whose name begins like tiny's must not make tiny appear twice. Medium
         // is also created before tiny, so the wanted order comes from the size list and not from
         // the order of creation.
         testing::write_file(m / (prefix + "tiny-extra") / "model.bin", "x");
       },
       {"tiny", "medium"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home, elsewhere;
    const fs::path models = home / "models";
    fs::create_directories(models);
    c.layout(models, elsewhere.path());
    EXPECT_EQ(ModelManager::downloaded(models), c.want);
    // Asks about every offered size, absent ones included, so is_downloaded and downloaded cannot
    // drift apart: a size is true exactly when it is in the wanted list.
    for (std::string_view size : MODEL_SIZES)
      EXPECT_EQ(ModelManager::is_downloaded(size, models),
                std::find(c.want.begin(), c.want.end(), size) != c.want.end()) << size;
  }
}

TEST(ModelManager, DownloadProgressInWords) {
  struct Case {
    DownloadProgress progress;
    const char* message;
    std::optional<double> fraction;
  };
  // A megabyte is 1,000,000 bytes and figures are cut, not rounded: 45,900,000 reads 45 and
  // 3,690,000 reads 3.6. A small total such as 7.4 MB brings one decimal to both figures, while 0
  // of 145 MB has none. A total of zero means it is unknown, so there is no fraction, and with
  // nothing received either the text is the announcement. The last row has twice the bytes
  // promised, and its fraction stops at 1.0 instead of reaching 2.0.
  const Case cases[] = {
      {{"base", 0, 0}, "Downloading the base model, once.", std::nullopt},
      {{"base", 0, 145'217'532}, "Downloading the base model: 0 of 145 MB", 0.0},
      {{"base", 45'900'000, 145'217'532}, "Downloading the base model: 45 of 145 MB", 45'900'000 / 145'217'532.0},
      {{"base", 145'217'531, 145'217'532}, "Downloading the base model: 145 of 145 MB", 145'217'531 / 145'217'532.0},
      {{"medium", 1'528'000'000, 1'528'000'000}, "Downloading the medium model: 1,528 of 1,528 MB", 1.0},
      {{"large-v3-turbo", 412'000'000, 1'624'000'000}, "Downloading the large-v3-turbo model: 412 of 1,624 MB",
       412'000'000 / 1'624'000'000.0},
      {{"large-v3", 999'999'999, 3'087'000'000}, "Downloading the large-v3 model: 999 of 3,087 MB",
       999'999'999 / 3'087'000'000.0},
      {{"large-v3", 12'345'678'901, 0}, "Downloading the large-v3 model: 12,345 MB", std::nullopt},
      {{"tiny", 3'690'000, 7'415'435}, "Downloading the tiny model: 3.6 of 7.4 MB", 3'690'000 / 7'415'435.0},
      {{"small", 12'345'678, 0}, "Downloading the small model: 12 MB", std::nullopt},
      {{"tiny", 2'000, 1'000}, "Downloading the tiny model: 0.0 of 0.0 MB", 1.0},  // a server sending too much
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.progress.message(), c.message);
    // Stops the test when one side has a fraction and the other has none, because the comparison
    // below dereferences both.
    ASSERT_EQ(c.progress.fraction().has_value(), c.fraction.has_value());
    if (c.fraction) {
      EXPECT_DOUBLE_EQ(*c.progress.fraction(), *c.fraction);
    }
  }
}

// The debug log, read back line by line.
class ModelDownload : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One log file serves the whole suite, so its folder has to outlive the single tests. The
    // static pointer owns it from here until TearDownTestSuite deletes it.
    _log_dir = new TempDir("qvlf-log");
    set_log_file(_log_dir->path() / "debug.log");
  }
  static void TearDownTestSuite() { delete _log_dir; }
  // Empties the shared log before each test. Without this, lines from an earlier test would break
  // the checks that expect no line or exactly one.
  void SetUp() override { testing::write_file(_log_dir->path() / "debug.log", ""); }

  static std::vector<std::string> log_lines() {
    std::istringstream in(testing::read_file(_log_dir->path() / "debug.log"));
    std::vector<std::string> lines;
    // An empty file gives an empty list, and a newline at the end of the last entry adds no extra
    // element, so the size of the list is the number of lines logged.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  static TempDir* _log_dir;
};
TempDir* ModelDownload::_log_dir = nullptr;

TEST_F(ModelDownload, FetchesOnceThenLoadsFromDisk) {
  TempDir source, home;
  testing::write_whisper_model(source.path());
  testing::HttpServer server;
  testing::FakeHub hub(server, "Systran/faster-whisper-small");
  hub.publish_folder(source.path());
  const ScopedEnv endpoint("HF_ENDPOINT", server.url().c_str());
  const fs::path models = home / "models";

  std::vector<DownloadProgress> progress;
  auto record = [&](const DownloadProgress& p) { progress.push_back(p); };
  EXPECT_FALSE(ModelManager::is_downloaded("small", models));
  ASSERT_TRUE(ModelManager::download("small", models, record));
  // The announcement, then the hub's own lines as the files arrive.
  // Announced, then counted in bytes of the whole model, all of them last.
  std::uint64_t total = 0;
  // Adds up only the files directly in the source folder, which is enough as long as the generated
  // model has no subfolders. The sum is worked out apart from the downloader, so the reported
  // total is checked against the real sizes.
  for (const auto& entry : fs::directory_iterator(source.path())) total += fs::file_size(entry.path());
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress.front(), (DownloadProgress{"small", 0, 0}));
  EXPECT_EQ(progress.back(), (DownloadProgress{"small", total, total}));
  // Starts at 1 because only the announcement may have an unknown total. From the second report on
  // the total is already that of the whole model, so a progress bar does not jump back as further
  // files begin.
  for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_EQ(progress[i].bytes_total, total) << i;
  EXPECT_TRUE(ModelManager::is_downloaded("small", models));
  EXPECT_EQ(ModelManager::downloaded(models), std::vector<std::string>{"small"});
  EXPECT_TRUE(log_lines().empty());

  // The server keeps its record of requests, so an unchanged count after the second call proves
  // that no request was made at all, not even to ask for a newer version. The callback still gets
  // the announcement, and nothing after it.
  const std::size_t requests = server.requests().size();
  progress.clear();
  EXPECT_TRUE(ModelManager::download("small", models, record));
  EXPECT_EQ(server.requests().size(), requests);
  EXPECT_EQ(progress, (std::vector<DownloadProgress>{{"small", 0, 0}}));
  EXPECT_TRUE(ModelManager::download("small", models));  // without a callback
}

// A model on disk that no longer loads (here its config damaged in the cache) is set aside and fetched again,
// instead of failing every later start.
TEST_F(ModelDownload, AModelThatNoLongerLoadsIsFetchedAgain) {
  TempDir source, home;
  testing::write_whisper_model(source.path());
  testing::HttpServer server;
  testing::FakeHub hub(server, "Systran/faster-whisper-small");
  hub.publish_folder(source.path());
  const ScopedEnv endpoint("HF_ENDPOINT", server.url().c_str());
  const fs::path models = home / "models";
  ASSERT_TRUE(ModelManager::download("small", models));
  fs::path config;
  // The folder between the repository and its files is chosen by the downloader, so the file is
  // looked up by name instead of by a fixed path.
  for (const auto& entry : fs::recursive_directory_iterator(models))
    if (entry.path().filename() == "config.json") config = entry.path();
  ASSERT_FALSE(config.empty());
  // Resolving links first makes the damage land on the stored bytes behind the name. model.bin
  // stays in place, so by the folder rules the size still counts as downloaded and only loading it
  // can reveal the problem.
  testing::write_file(fs::canonical(config), "{ not json");
  const std::size_t requests = server.requests().size();
  EXPECT_TRUE(ModelManager::download("small", models));
  EXPECT_GT(server.requests().size(), requests) << "nothing was fetched again";
  // The path is resolved again because the second download may have put a different file behind
  // the same name. Equal content shows that the damaged file was replaced and not merely passed
  // over.
  EXPECT_EQ(testing::read_file(fs::canonical(config)), testing::read_file(source / "config.json"));
}

// The large sizes in the files their repositories ship (vocabulary.json, 128 mels, 100 languages), each fetched
// from its own repository and proven whole by the default load.
TEST_F(ModelDownload, TheLargeSizesComeFromTheirOwnRepositories) {
  // The last field is the sibling large size. Their names overlap, so each run also checks that
  // fetching one does not make the other look present.
  struct Case { const char* size; const char* repository; const char* other; };
  const Case cases[] = {
      {"large-v3-turbo", "mobiuslabsgmbh/faster-whisper-large-v3-turbo", "large-v3"},
      {"large-v3", "Systran/faster-whisper-large-v3", "large-v3-turbo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    TempDir source, home;
    testing::write_whisper_model(source.path(), testing::WhisperModelShape::large_v3_test());
    testing::HttpServer server;
    testing::FakeHub hub(server, c.repository);
    hub.publish_folder(source.path());
    const ScopedEnv endpoint("HF_ENDPOINT", server.url().c_str());
    const fs::path models = home / "models";
    std::vector<DownloadProgress> progress;
    // The hub is set up for this row's repository alone, so a size mapped to the wrong one would
    // have nothing to fetch and fail here.
    ASSERT_TRUE(ModelManager::download(c.size, models, [&](const DownloadProgress& p) { progress.push_back(p); }));
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().size, c.size);
    EXPECT_EQ(progress.back().bytes_done, progress.back().bytes_total);
    EXPECT_TRUE(fs::is_directory(models / ModelManager::folder_name(c.size)));
    EXPECT_TRUE(ModelManager::is_ready(c.size, models));
    EXPECT_FALSE(ModelManager::is_downloaded(c.other, models));
    EXPECT_EQ(ModelManager::downloaded(models), std::vector<std::string>{c.size});
    EXPECT_TRUE(log_lines().empty());
  }
}

TEST_F(ModelDownload, FailuresReturnFalseAndLogOneLine) {
  struct Case {
    const char* name;
    std::function<void(testing::FakeHub&, const fs::path& models)> setup;
    std::string want;  // the log line after its time stamp
    bool on_disk;      // a complete but unloadable model.bin stays: nothing deletes models
  };
  const int port = testing::unused_port();
  // Each expected text is only the beginning of the message, which leaves out parts that vary,
  // such as temporary paths or the system's wording. The on_disk flag separates failures that
  // leave no model from the one where the file arrived whole but cannot be loaded: is_downloaded
  // looks at presence, not at whether the model works.
  const Case cases[] = {
      {"no network",
       [&](testing::FakeHub&, const fs::path&) { ::setenv("HF_ENDPOINT", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1); },
       "[Model] download small failed: Could not reach the model server at 127.0.0.1:" + std::to_string(port) +
           ". Check the internet connection and try again.",
       false},
      {"a fetched model that does not load",
       [](testing::FakeHub& hub, const fs::path&) {
         TempDir source;
         testing::write_whisper_model(source.path());
         const std::string bin = testing::read_file(source / "model.bin");
         testing::write_file(source / "model.bin", bin.substr(0, bin.size() - 100));  // checksum matches the cut file
         hub.publish_folder(source.path());
       },
       "[Model] download small failed: " + std::string("/"), true},
      {"a models folder that cannot be made",
       [](testing::FakeHub&, const fs::path& models) { testing::write_file(models.parent_path(), "a file in the way"); },
       "[Model] download small failed: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(_log_dir->path() / "debug.log", "");
    testing::HttpServer server;
    testing::FakeHub hub(server, "Systran/faster-whisper-small");
    const ScopedEnv endpoint("HF_ENDPOINT", server.url().c_str());
    TempDir home;
    // The "nested" level does not exist yet. A successful run has to create both levels, and the
    // last case can occupy that name with a file.
    const fs::path models = home / "nested" / "models";
    c.setup(hub, models);
    std::vector<DownloadProgress> progress;
    EXPECT_FALSE(ModelManager::download("small", models, [&](const DownloadProgress& p) { progress.push_back(p); }));
    ASSERT_FALSE(progress.empty());
    // The announcement is sent before anything that can fail here, so a caller sees that a
    // download was begun even when the hub is never reached.
    EXPECT_EQ(progress.front(), (DownloadProgress{"small", 0, 0}));
    EXPECT_EQ(ModelManager::is_downloaded("small", models), c.on_disk);
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 1u);
    // The first "] " closes the time stamp, and the text after it begins with "[Model]". Comparing
    // only as many characters as the expected text has makes this a prefix check.
    const std::size_t tag = lines[0].find("] ");
    ASSERT_NE(tag, std::string::npos);
    EXPECT_EQ(lines[0].substr(tag + 2, c.want.size()), c.want);
  }
}

TEST_F(ModelDownload, AnInterruptedDownloadKeepsWhatArrivedAndResumesNextTime) {
  TempDir source, home;
  testing::write_whisper_model(source.path());
  testing::HttpServer server;
  testing::FakeHub hub(server, "Systran/faster-whisper-small");
  hub.publish_folder(source.path());
  const std::string model = testing::read_file(source / "model.bin");
  const std::size_t kept = model.size() / 3;
  testing::HttpResponse dropping{.status = 200, .body = model};
  dropping.ranges = true;
  // The server declares the whole model but cuts the connection after a third of it. With a
  // model.bin of 900 bytes and 1,000 bytes in all files together, 300 arrive, and the reports must
  // end at 1,000 - (900 - 300) = 400: the other files complete plus the kept part.
  dropping.drop_after = kept;
  hub.serve_storage("model.bin", dropping);
  const ScopedEnv endpoint("HF_ENDPOINT", server.url().c_str());
  const fs::path models = home / "models";
  std::vector<DownloadProgress> progress;
  auto record = [&](const DownloadProgress& p) { progress.push_back(p); };

  EXPECT_FALSE(ModelManager::download("small", models, record));
  EXPECT_FALSE(ModelManager::is_downloaded("small", models));
  ASSERT_FALSE(progress.empty());
  const std::uint64_t total = progress.back().bytes_total;
  EXPECT_EQ(progress.back().bytes_done, total - (model.size() - kept));  // what arrived, to the byte

  testing::HttpResponse whole{.status = 200, .body = model};
  // Range support has to be on here too, because the second attempt asks for only the rest of the
  // file.
  whole.ranges = true;
  hub.serve_storage("model.bin", whole);
  progress.clear();
  ASSERT_TRUE(ModelManager::download("small", models, record));
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress[0], (DownloadProgress{"small", 0, 0}));
  // The first counted report already includes the bytes kept from last time, so progress goes on
  // from where it broke off instead of from zero.
  EXPECT_EQ(progress[1], (DownloadProgress{"small", total - (model.size() - kept), total}));  // it starts there
  EXPECT_EQ(progress.back(), (DownloadProgress{"small", total, total}));
  const auto requests = hub.storage_requests("model.bin");
  // Exactly two requests: one that was cut off and one that resumed it. The first call therefore
  // did not retry by itself, and the second asked from the first missing byte to the end,
  // "bytes=300-" in the example above.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests.back().header("Range"), "bytes=" + std::to_string(kept) + "-");
}

TEST_F(ModelDownload, TheVoiceActivityWeightsArePartOfReadiness) {
  TempDir source, home, elsewhere;
  testing::write_whisper_model(source.path());
  testing::HttpServer server;
  testing::FakeHub hub(server, "Systran/faster-whisper-small");
  hub.publish_folder(source.path());
  const ScopedEnv endpoint("HF_ENDPOINT", server.url().c_str());
  const fs::path models = home / "models";
  const fs::path program_weights = asr::default_vad_path();
  // Checked up front so that a missing file stops the test here with a clear reason, instead of
  // surfacing later as a failed readiness check.
  ASSERT_TRUE(fs::is_regular_file(program_weights)) << "the build lays the weights beside every test program";

  struct Case {
    const char* name;
    fs::path weights;
    const char* want;  // the start of the sentence
  };
  testing::write_file(elsewhere / "damaged.onnx", "not an ONNX graph");
  // The first path does not exist, while the second is a file that cannot be read as a graph. Both
  // stop the download, but the user is told which of the two it is.
  const Case cases[] = {
      {"missing", elsewhere / "vad" / "silero_vad.onnx", "The voice-activity weights that come with the program are missing: "},
      {"damaged", elsewhere / "damaged.onnx", "The voice-activity weights that come with the program are damaged: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(_log_dir->path() / "debug.log", "");
    std::vector<DownloadProgress> progress;
    std::string error;
    try {
      ModelManager::download("small", models, [&](const DownloadProgress& p) { progress.push_back(p); }, c.weights);
      // Reached only if nothing was thrown. The placeholder then fails the comparison below and
      // shows in its output that the download went through.
      error = "downloaded";
    } catch (const MissingWeightsError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.want + c.weights.string() +
                         ". Reinstall the program to restore them (in a build from source: run scripts/fetch_vad.sh, "
                         "then build again).");
    // Said before anything was fetched: no download can help.
    EXPECT_TRUE(progress.empty());
    EXPECT_TRUE(server.requests().empty());
    // The exception does not replace the log entry: the same sentence is also written once to the
    // debug log.
    ASSERT_EQ(log_lines().size(), 1u);
    EXPECT_NE(log_lines()[0].find("[Model] download small failed: " + error), std::string::npos);
  }

  ASSERT_TRUE(ModelManager::download("small", models, {}, program_weights));
  EXPECT_TRUE(ModelManager::is_ready("small", models, program_weights));
  EXPECT_TRUE(ModelManager::is_ready("small", models));  // the program's own copy
  // The model on disk is not enough without the weights, and the weights without the model.
  EXPECT_TRUE(ModelManager::is_downloaded("small", models));
  // Here the model is complete and the weights are absent, and on the next line it is the other
  // way round. Both must be false, so readiness needs the two together.
  EXPECT_FALSE(ModelManager::is_ready("small", models, elsewhere / "vad" / "silero_vad.onnx"));
  EXPECT_FALSE(ModelManager::is_ready("tiny", models, program_weights));
}

}  // namespace
}  // namespace qvlf
