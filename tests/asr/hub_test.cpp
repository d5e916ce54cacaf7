/*
 * Tests model fetching against an in-process hub: an HttpServer carries a FakeHub that publishes a
 * tiny repository, fetch_snapshot downloads it into a fresh TempDir, and the test then inspects
 * the cache folders, the requests the servers recorded and the error text. Under a repository's
 * folder, blobs/ holds the contents, snapshots/<commit>/ holds links to them and refs/main names
 * the commit; an unfinished download sits in blobs/ with the suffix .incomplete. FakeHub::publish
 * has to run before a test overrides single answers, since the overrides stand in for published
 * ones. Failure cases usually fetch a second time from a well-behaved hub, to show what the first
 * attempt left on disk.
 */
#include "asr/hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "support/scoped_env.h"
#include "support/fake_hub.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"

namespace qvlf::asr {
namespace {

namespace fs = std::filesystem;
using testing::FakeHub;
using testing::FakeHubFile;
using testing::HubAnswers;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::HttpServer;
using testing::TempDir;

// fetch_model("tiny") has to resolve to this same name, and the tests spell out its cache folder
// as models--Systran--faster-whisper-tiny, so a change here means changing those strings too.
constexpr const char* REPO = "Systran/faster-whisper-tiny";

// A model.bin stand-in: the fetcher never looks inside, and 600 kB is enough to split a transfer.
std::string payload(std::size_t size = 600'000) {
  // The bytes are fixed by their index, so equal sizes give equal contents and checksums. The term
  // i / 977 breaks the 256-byte cycle that i * 131 alone would have: byte 0 is 0 and byte 1024 is
  // 1, where the plain product would give 0 for both. A piece taken from the wrong offset
  // therefore shows up as different content.
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
  return s;
}

// README.md and .gitattributes are published so that a test can see them being left out. The files
// that are wanted besides model.bin hold 16, 2 and 4 bytes, figures that the progress totals and
// one error text rely on. Order matters as well: a later test replaces the content of element 2,
// config.json.
std::vector<FakeHubFile> repo_files(const std::string& model) {
  return {{".gitattributes", "*.bin filter=lfs\n"},
          {"README.md", "# readme\n"},
          {"config.json", R"({"lang_ids": []})"},
          {"model.bin", model, true},
          {"tokenizer.json", "{}"},
          {"vocabulary.txt", "a\nb\n"}};
}

// Sets the endpoint explicitly, so these fetches don't need HF_ENDPOINT; the other options keep
// their defaults.
FetchOptions at(const HttpServer& server) {
  FetchOptions o;
  o.endpoint = server.url();
  return o;
}

// Folds the outcome of a fetch into one string that a test can compare. A HubError gives its bare
// text, another standard exception gets the prefix "other error: ", and a normal return gives
// "fetched". The prefix keeps a stray exception from passing as a message meant for the user.
std::string hub_error(const std::function<void()>& fetch) {
  try {
    fetch();
  } catch (const HubError& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("other error: ") + e.what();
  }
  return "fetched";
}

using testing::ScopedEnv;

// The production hash and the test helper's hash are held to the same vectors, because later tests
// use the helper's digest to predict the blob names the fetcher chooses.
TEST(Hub, Sha256MatchesKnownVectors) {
  TempDir dir;
  struct Case { std::string content; const char* want; };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    testing::write_file(dir / "f", c.content);
    EXPECT_EQ(sha256_file(dir / "f"), c.want);
    EXPECT_EQ(testing::sha256_hex(c.content), c.want);
  }
  // An unreadable file has to surface as HubError, not as the digest of empty content.
  EXPECT_THROW(sha256_file(dir / "absent"), HubError);
}

// A name that contains a slash passes through as a full repository name; a bare size gets the
// Systran/faster-whisper- prefix. In the folder name each slash turns into two dashes.
TEST(Hub, NamesAndFileSelection) {
  EXPECT_EQ(repo_for_size("base"), "Systran/faster-whisper-base");
  EXPECT_EQ(repo_for_size("small.en"), "Systran/faster-whisper-small.en");
  EXPECT_EQ(repo_for_size("someone/their-model"), "someone/their-model");
  EXPECT_EQ(repo_folder_name("Systran/faster-whisper-base"), "models--Systran--faster-whisper-base");
  struct Case { const char* path; bool wanted; };
  // The odd entries mark the edges of the match: "vocabulary." passes with nothing after its dot,
  // a slash anywhere refuses the path, and model.bin.bak shows that model.bin has to match whole,
  // not as a prefix.
  const Case cases[] = {{"model.bin", true},        {"config.json", true},          {"tokenizer.json", true},
                        {"vocabulary.txt", true},   {"vocabulary.json", true},      {"preprocessor_config.json", true},
                        {"README.md", false},       {".gitattributes", false},      {"sub/model.bin", false},
                        {"vocabulary.", true},      {"vocabulary.../x", false},     {"model.bin.bak", false}};
  for (const Case& c : cases) EXPECT_EQ(is_model_file(c.path), c.wanted) << c.path;
}

// The hub as it answers now (small files through its resolve cache) and as it answered before (directly).
class HubAnswering : public ::testing::TestWithParam<HubAnswers> {};

// Runs every TEST_P of this fixture twice, once for each way the hub answers metadata requests.
INSTANTIATE_TEST_SUITE_P(Hub, HubAnswering,
                         ::testing::Values(HubAnswers::through_resolve_cache, HubAnswers::direct),
                         [](const ::testing::TestParamInfo<HubAnswers>& info) {
                           // GoogleTest builds the test names from this string, so it has to be
                           // unique for each value and made of letters, digits or underscores.
                           return info.param == HubAnswers::direct ? "Directly" : "ThroughResolveCache";
                         });

// Follows one complete download: the layout on disk, the progress reports, which host saw which
// request, and a second call that has to be answered from disk.
TEST_P(HubAnswering, FetchesIntoTheHubCacheLayoutOnce) {
  HttpServer server;
  FakeHub hub(server, REPO, GetParam());
  const std::string model = payload();
  hub.publish(repo_files(model));
  // The large file trickles in slowly.
  HttpResponse slow{.status = 200, .body = model};
  slow.ranges = true;
  // The pause makes model.bin arrive over some time, so that progress can be observed partway
  // through it.
  slow.delay = std::chrono::milliseconds(200);
  hub.serve_storage("model.bin", slow);
  TempDir cache;
  std::vector<FetchProgress> progress;
  FetchOptions options;  // the endpoint comes from HF_ENDPOINT
  options.progress = [&](const FetchProgress& p) { progress.push_back(p); };
  // Adds a trailing slash that at() does not, so a fetch has to build the same request paths from
  // either form. The variable stays set until the test ends and therefore covers the second fetch
  // too.
  const ScopedEnv endpoint("HF_ENDPOINT", (server.url() + "/").c_str());

  const fs::path snapshot = fetch_snapshot(REPO, cache.path(), options);

  const fs::path repo = cache / "models--Systran--faster-whisper-tiny";
  EXPECT_EQ(snapshot, repo / "snapshots" / FakeHub::COMMIT);
  EXPECT_EQ(testing::read_file(repo / "refs" / "main"), FakeHub::COMMIT);
  const std::string sha = testing::sha256_hex(model);
  EXPECT_EQ(testing::read_file(repo / "blobs" / sha), model);
  ASSERT_TRUE(fs::is_symlink(snapshot / "model.bin"));
  // The link is relative to its own folder: from snapshots/<commit>/ two steps up lead to the
  // repository folder, then down into blobs/. An absolute target would break as soon as the cache
  // was moved.
  EXPECT_EQ(fs::read_symlink(snapshot / "model.bin"), fs::path("../../blobs") / sha);
  EXPECT_EQ(testing::read_file(snapshot / "model.bin"), model);
  EXPECT_EQ(testing::read_file(snapshot / "vocabulary.txt"), "a\nb\n");
  EXPECT_TRUE(fs::is_symlink(snapshot / "config.json"));
  EXPECT_FALSE(fs::exists(snapshot / "README.md"));
  EXPECT_FALSE(fs::exists(snapshot / ".gitattributes"));
  // Finished blobs are named by a bare digest or tag without a dot, so an extension betrays a
  // leftover such as .incomplete.
  for (const auto& entry : fs::directory_iterator(repo / "blobs"))
    EXPECT_EQ(entry.path().extension(), "") << "left behind: " << entry.path();
  // Progress speaks of the whole model: every wanted file's bytes, counted up as they arrive, all of them last.
  const std::uint64_t total = model.size() + std::string(R"({"lang_ids": []})").size() + 2 + 4;
  // The total is 600,000 + 16 + 2 + 4 = 600,022 bytes. Three reports are the least that can show a
  // start at zero, a point inside model.bin and the closing report, whose file name is empty.
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress.front().file, "config.json");
  EXPECT_EQ(progress.front().done, 0u);
  EXPECT_EQ(progress.back().file, "");
  EXPECT_EQ(progress.back().done, total);
  // Caps the callback at 1,006 calls for the whole download, so that a listener which redraws a
  // display is not called for every small piece received.
  EXPECT_LE(progress.size(), 1000u + 6u);
  for (std::size_t i = 0; i < progress.size(); ++i) {
    EXPECT_EQ(progress[i].total, total) << i;
    if (i > 0) {
      EXPECT_GE(progress[i].done, progress[i - 1].done) << i;
    }
  }
  // total - model.size() is 22, the bytes of the small files. A count strictly between 22 and
  // 600,022 can only be reported while model.bin is partly there, which proves that progress does
  // not jump from its start to its end.
  EXPECT_TRUE(std::any_of(progress.begin(), progress.end(), [&](const FetchProgress& p) {
    return p.file == "model.bin" && p.done > total - model.size() && p.done < total;
  }));
  // Small files' metadata came from wherever the hub pointed; the large file's from the redirect itself, never
  // from the storage host, which saw the one GET of the content.
  const std::vector<testing::HttpRequest> seen = server.requests();
  // A HEAD on the resolve-cache path appears only if the fetcher followed the hub's redirect for
  // the small file. In the direct mode there must be no such request.
  const bool through_cache = std::any_of(seen.begin(), seen.end(), [&](const testing::HttpRequest& r) {
    return r.method == "HEAD" && r.target == hub.resolve_cache_path("config.json");
  });
  EXPECT_EQ(through_cache, GetParam() == HubAnswers::through_resolve_cache);
  // Exactly one request, a GET: a HEAD sent on to the storage host would make this two.
  ASSERT_EQ(hub.storage().requests().size(), 1u);
  EXPECT_EQ(hub.storage().requests()[0].method, "GET");

  // Complete on disk: answered without the network.
  const std::size_t requests = server.requests().size();
  // The short name has to lead to the same folder as REPO, and the request count taken just before
  // must not move.
  EXPECT_EQ(fetch_model("tiny", cache.path(), options), snapshot);
  EXPECT_EQ(server.requests().size(), requests);
  EXPECT_EQ(find_snapshot(cache.path(), REPO), snapshot);
}

// Builds a cache by hand with no .verified record and a blob whose name is not the digest of its
// content. Such a cache has to be accepted as it stands.
TEST(Hub, ReadsACacheTheHubToolsWrote) {
  TempDir cache;
  const fs::path repo = cache / "models--Systran--faster-whisper-tiny";
  const std::string commit = "1111111111111111111111111111111111111111";
  testing::write_file(repo / "blobs" / "abc123", "weights");
  fs::create_directories(repo / "snapshots" / commit);
  fs::create_symlink("../../blobs/abc123", repo / "snapshots" / commit / "model.bin");
  testing::write_file(repo / "refs" / "main", commit);
  // An older, incomplete snapshot beside it is not chosen.
  fs::create_directories(repo / "snapshots" / "2222222222222222222222222222222222222222");

  // Nothing listens on this port, so a fetch that succeeds with these options cannot have used the
  // network.
  FetchOptions offline;
  offline.endpoint = "http://127.0.0.1:" + std::to_string(testing::unused_port());
  EXPECT_EQ(fetch_snapshot(REPO, cache.path(), offline), repo / "snapshots" / commit);
  // Without refs/main the lookup has to go through the snapshot folders and pick the one that
  // holds a model.bin; the empty folder 2222... must lose.
  fs::remove(repo / "refs" / "main");
  EXPECT_EQ(find_snapshot(cache.path(), REPO), repo / "snapshots" / commit);

  // A snapshot whose model.bin link points nowhere is not a model.
  fs::remove(repo / "blobs" / "abc123");
  // The link itself still exists, so the lookup has to follow it to notice that the blob is gone.
  // The fetch then turns to the network, and the error about the unreachable server proves it.
  EXPECT_EQ(find_snapshot(cache.path(), REPO), std::nullopt);
  EXPECT_NE(hub_error([&] { fetch_snapshot(REPO, cache.path(), offline); }).find("Could not reach the model server"),
            std::string::npos);
}

// Two attempts share one cache: the first breaks off after 300,000 of 600,000 bytes, the second
// has to ask for the rest only.
TEST_P(HubAnswering, DroppedConnectionLeavesNoModelAndResumes) {
  HttpServer server;
  FakeHub hub(server, REPO, GetParam());
  const std::string model = payload();
  hub.publish(repo_files(model));
  HttpResponse dropping{.status = 200, .body = model};
  dropping.ranges = true;
  dropping.drop_after = model.size() / 2;
  hub.serve_storage("model.bin", dropping);
  TempDir cache;
  const fs::path repo = cache / "models--Systran--faster-whisper-tiny";

  const std::string error = hub_error([&] { fetch_snapshot(REPO, cache.path(), at(server)); });
  EXPECT_NE(error.find("dropped while fetching model.bin"), std::string::npos) << error;
  EXPECT_NE(error.find("resume"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(repo / "snapshots" / FakeHub::COMMIT / "model.bin"));
  // The partial file stays under blobs/ with its suffix, so a lookup between the two attempts must
  // not report a model.
  EXPECT_EQ(find_snapshot(cache.path(), REPO), std::nullopt);
  const fs::path partial = repo / "blobs" / (testing::sha256_hex(model) + ".incomplete");
  ASSERT_TRUE(fs::exists(partial));
  const std::uintmax_t have = fs::file_size(partial);
  // Each byte received before the break has to be on disk, because the next request's Range is
  // derived from this size.
  EXPECT_EQ(have, model.size() / 2);

  HttpResponse whole{.status = 200, .body = model};
  whole.ranges = true;
  hub.serve_storage("model.bin", whole);
  FetchOptions again = at(server);
  std::vector<FetchProgress> progress;
  again.progress = [&](const FetchProgress& p) { progress.push_back(p); };
  const fs::path snapshot = fetch_snapshot(REPO, cache.path(), again);
  // The second attempt starts from all it kept: the small files and half of model.bin.
  ASSERT_FALSE(progress.empty());
  // Progress counts kept bytes as done: the first report stands at 300,022 of 600,022, which
  // leaves the 300,000 bytes that are still missing.
  EXPECT_EQ(progress.front().total - progress.front().done, model.size() - have);
  EXPECT_EQ(progress.back().done, progress.back().total);
  EXPECT_EQ(testing::read_file(snapshot / "model.bin"), model);
  const auto requests = hub.storage_requests("model.bin");
  ASSERT_EQ(requests.size(), 2u);
  // The range is open-ended and starts at the first missing byte: 300,000 bytes held are offsets 0
  // to 299,999, so the request reads bytes=300000-.
  EXPECT_EQ(requests.back().header("Range"), "bytes=" + std::to_string(have) + "-");
}

TEST(Hub, ServerThatIgnoresRangeStartsTheFileOver) {
  HttpServer server;
  FakeHub hub(server, REPO);
  const std::string model = payload();
  hub.publish(repo_files(model));
  hub.serve_storage("model.bin", HttpResponse{.status = 200, .body = model});  // no range support
  TempDir cache;
  const fs::path blobs = cache / "models--Systran--faster-whisper-tiny" / "blobs";
  // Plants a correct first 1,000 bytes under the name the fetcher resumes from. The server answers
  // with status 200 and the whole body; appending that would give 601,000 bytes, so the old part
  // has to be dropped first.
  testing::write_file(blobs / (testing::sha256_hex(model) + ".incomplete"), model.substr(0, 1000));
  const fs::path snapshot = fetch_snapshot(REPO, cache.path(), at(server));
  EXPECT_EQ(testing::read_file(snapshot / "model.bin"), model);
}

TEST_P(HubAnswering, WrongChecksumIsDiscarded) {
  HttpServer server;
  FakeHub hub(server, REPO, GetParam());
  const std::string model = payload();
  hub.publish(repo_files(model));
  std::string corrupted = model;
  // Flips a single bit and keeps the length at 600,000, so a size check passes and only the digest
  // can tell.
  corrupted[12345] ^= 0x40;
  HttpResponse bad{.status = 200, .body = corrupted};
  bad.ranges = true;
  hub.serve_storage("model.bin", bad);
  TempDir cache;
  const fs::path repo = cache / "models--Systran--faster-whisper-tiny";

  const std::string error = hub_error([&] { fetch_snapshot(REPO, cache.path(), at(server)); });
  EXPECT_NE(error.find("model.bin was damaged on the way (its checksum does not match)"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(repo / "snapshots" / FakeHub::COMMIT / "model.bin"));
  EXPECT_FALSE(fs::exists(repo / "blobs" / testing::sha256_hex(model)));
  // The partial file has to go as well. If it stayed, the next attempt would resume from the
  // damaged bytes and fail the same way again.
  EXPECT_FALSE(fs::exists(repo / "blobs" / (testing::sha256_hex(model) + ".incomplete")));

  HttpResponse good{.status = 200, .body = model};
  good.ranges = true;
  hub.serve_storage("model.bin", good);
  EXPECT_EQ(testing::read_file(fetch_snapshot(REPO, cache.path(), at(server)) / "model.bin"), model);
}

// Files a fetch leaves in blobs/ that are not whole blobs (partial downloads), for "nothing left behind".
std::vector<std::string> partial_blobs(const fs::path& repo) {
  std::vector<std::string> out;
  // A refused fetch may not have created blobs/ at all. With an error code the iterator then
  // compares equal to the end instead of throwing, and the list comes back empty.
  std::error_code ec;
  for (auto it = fs::directory_iterator(repo / "blobs", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->path().extension() == ".incomplete") out.push_back(it->path().filename().string());
  return out;
}

// A server that answers every GET of a file with part of it from `start`, whatever was asked.
testing::HttpHandler part_from(std::string content, std::size_t start) {
  // The last position in Content-Range is inclusive, hence size - 1: for 600,000 bytes and start
  // 1000 the header reads bytes 1000-599999/600000 and the body holds 599,000 bytes. The handler
  // owns its copy of the content, so it can outlive the caller's string.
  return [content = std::move(content), start](const HttpRequest&) {
    return HttpResponse{206,
                        {{"Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(content.size() - 1) +
                                               "/" + std::to_string(content.size())}},
                        content.substr(start)};
  };
}

// Each reply here breaks what the hub announced, by offset or by length. The fetch has to stop
// with the matching sentence, keep no partial file and succeed on the next try.
TEST(Hub, HostileRepliesAreRefusedAndLeaveNothingBehind) {
  const std::string model = payload();
  const std::string config = R"({"lang_ids": []})";
  struct Case {
    const char* name;
    std::function<void(FakeHub&)> break_hub;
    std::string want;
  };
  const Case cases[] = {
      {"a part of model.bin from elsewhere than asked",
       [&](FakeHub& h) { h.serve_content("model.bin", part_from(model, 1000)); },
       "sent a part of model.bin other than the one asked for. Nothing of it was kept; try again later."},
      {"a small file longer than declared",
       [&](FakeHub& h) {
         // Sends the valid 16 bytes first and then 3 MiB of spaces. The text would still parse as
         // JSON, so the length is the only thing wrong with it.
         h.serve_content("config.json", [&](const HttpRequest&) {
           return HttpResponse{200, {}, config + std::string(3 << 20, ' ')};
         });
       },
       "sent more of config.json than the 16 bytes it announced. Nothing of it was kept; try again later."},
      {"model.bin longer than declared",
       [&](FakeHub& h) {
         // Twice the announced 600,000 bytes, and the first half is correct: reading just the
         // expected amount would hide the surplus.
         h.serve_content("model.bin", [&](const HttpRequest&) { return HttpResponse{200, {}, model + model}; });
       },
       "sent more of model.bin than the 600.0 kB it announced."},
      {"an endless small file of unknown size",
       [&](FakeHub& h) {
         // With no declared size there is nothing to compare against, so a fixed limit has to end
         // the transfer. 17 << 20 is 17,825,792 bytes, just above the 16.8 MB in the message.
         h.declare_size("tokenizer.json", std::nullopt);
         h.serve_content("tokenizer.json", [](const HttpRequest&) {
           return HttpResponse{200, {}, std::string(17 << 20, '{')};
         });
       },
       "sent more than 16.8 MB of tokenizer.json, far more than such a file holds."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server;
    FakeHub hub(server, REPO);
    hub.publish(repo_files(model));
    // Has to follow publish, because it replaces single answers of a hub that is otherwise
    // complete.
    c.break_hub(hub);
    TempDir cache;
    const fs::path repo = cache / "models--Systran--faster-whisper-tiny";
    const std::string error = hub_error([&] { fetch_snapshot(REPO, cache.path(), at(server)); });
    EXPECT_NE(error.find(c.want), std::string::npos) << error;
    EXPECT_EQ(find_snapshot(cache.path(), REPO), std::nullopt);
    EXPECT_FALSE(fs::exists(repo / "blobs" / testing::sha256_hex(model)));
    EXPECT_EQ(partial_blobs(repo), std::vector<std::string>{});

    // The next attempt, from a hub that behaves, starts clean: no Range, the right bytes.
    hub.publish(repo_files(model));
    const fs::path snapshot = fetch_snapshot(REPO, cache.path(), at(server));
    EXPECT_EQ(testing::read_file(snapshot / "config.json"), config);
    EXPECT_EQ(testing::read_file(snapshot / "tokenizer.json"), "{}");
    EXPECT_EQ(testing::read_file(snapshot / "model.bin"), model);
    // header() gives an empty string when the field is absent. A Range on either server would mean
    // that the fetcher tried to build on bytes from the refused attempt.
    for (const HttpRequest& r : server.requests()) EXPECT_EQ(r.header("Range"), "") << r.target;
    for (const HttpRequest& r : hub.storage().requests()) EXPECT_EQ(r.header("Range"), "") << r.target;
  }
}

TEST_P(HubAnswering, APartFromTheWrongPlaceIsNotSplicedIn) {
  // A small file half there from an earlier attempt; the server answers the resume with 206 and a part of the
  // right length from the file's start, then sends the whole file when asked without a Range.
  HttpServer server;
  FakeHub hub(server, REPO, GetParam());
  const std::string model = payload(5000);
  const std::string config = R"({"lang_ids": [50259, 50260, 50261, 50262]})";
  auto files = repo_files(model);
  // Element 2 of repo_files is config.json. The longer text, 42 bytes, leaves room for a partial
  // file of 20.
  files[2].content = config;
  hub.publish(files);
  std::vector<std::string> ranges;
  // Guards the list in case requests are handled on other threads than the test's own.
  std::mutex lock;
  hub.serve_content("config.json", [&](const HttpRequest& r) {
    const std::string range = r.header("Range");
    {
      const std::lock_guard guard(lock);
      ranges.push_back(range);
    }
    if (range.empty()) return HttpResponse{200, {}, config};
    // substr(6) skips "bytes=", and stoul stops at the dash, so "bytes=20-" gives 20 and rest
    // becomes 42 - 20 = 22. The reply then offers bytes 0-21/42: the length that was asked for,
    // from the wrong place. Appended to the 20 bytes on disk it would make a file of the right
    // size with wrong content.
    const std::size_t rest = config.size() - std::stoul(range.substr(6));
    return HttpResponse{
        206,
        {{"Content-Range", "bytes 0-" + std::to_string(rest - 1) + "/" + std::to_string(config.size())}},
        config.substr(0, rest)};
  });
  TempDir cache;
  // The fake hub identifies a small file by 40 hex digits taken from the hash of its name, not of
  // its content. The planted partial file has to carry exactly this tag to be picked up, and the
  // tag cannot reveal a bad splice, so Content-Range has to.
  const std::string etag = testing::sha256_hex("config.json").substr(0, 40);
  const std::size_t have = 20;
  testing::write_file(cache / "models--Systran--faster-whisper-tiny" / "blobs" / (etag + ".incomplete"),
                      config.substr(0, have));

  const fs::path snapshot = fetch_snapshot(REPO, cache.path(), at(server));
  EXPECT_EQ(testing::read_file(snapshot / "config.json"), config);
  // Order and count both matter: one resume attempt, then one plain request, and no further tries.
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=" + std::to_string(have) + "-", ""}));
}

// Forces two fetches into the same cache to overlap, then checks that model.bin was downloaded
// once and that both callers succeeded.
TEST(Hub, TwoFetchesOfOneModelTakeTurns) {
  HttpServer server;
  FakeHub hub(server, REPO);
  const std::string model = payload();
  hub.publish(repo_files(model));
  // The first GET of model.bin stalls halfway until the second fetch has either finished or waits for the first.
  std::atomic<bool> second_waits = false, second_done = false;
  // Signals that the first download is under way. A promise can be set only once, which is why
  // set_value sits inside the branch for the first GET.
  std::promise<void> first_started;
  std::atomic<int> gets = 0;
  hub.serve_content("model.bin", [&](const HttpRequest&) {
    HttpResponse r{.status = 200, .body = model};
    r.ranges = true;
    if (gets++ == 0) {
      r.hold_after = model.size() / 2;
      // Either flag lets the stalled reply go on. second_done covers a second fetch that ends
      // without ever reporting a wait; with second_waits alone the first transfer would then hang.
      r.release = [&] { return second_waits.load() || second_done.load(); };
      first_started.set_value();
    }
    return r;
  });
  TempDir cache;
  std::string first_result, second_result;
  std::thread first([&] { first_result = hub_error([&] { fetch_snapshot(REPO, cache.path(), at(server)); }); });
  // Holds the second fetch back until the first has model.bin in hand. Otherwise the second could
  // get there first and the roles would swap.
  first_started.get_future().wait();
  std::thread second([&] {
    FetchOptions options = at(server);
    options.waiting = [&](const std::string& file) {
      EXPECT_EQ(file, "model.bin");
      second_waits = true;
    };
    second_result = hub_error([&] { fetch_snapshot(REPO, cache.path(), options); });
    second_done = true;
  });
  // Both threads have to be joined before their result strings are read, since those are plain
  // strings without a lock.
  second.join();
  first.join();

  EXPECT_EQ(first_result, "fetched");
  EXPECT_EQ(second_result, "fetched");
  // Proves that the two really overlapped: the stalled reply could also have been released by
  // second_done.
  EXPECT_TRUE(second_waits);
  const fs::path blob = cache / "models--Systran--faster-whisper-tiny" / "blobs" / testing::sha256_hex(model);
  EXPECT_EQ(sha256_file(blob), testing::sha256_hex(model));
  EXPECT_EQ(fs::file_size(blob), model.size());
  const auto snapshot = find_snapshot(cache.path(), REPO);
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(testing::read_file(*snapshot / "model.bin"), model);
  EXPECT_EQ(gets.load(), 1);  // the second took what the first fetched
}

// Damages a finished blob behind the fetcher's back. The lookup has to reject it and the next
// fetch has to replace it, while an intact blob must not cost a second download.
TEST(Hub, ADamagedModelInTheCacheIsFetchedAgain) {
  const std::string model = payload();
  struct Case {
    const char* name;
    std::function<void(const fs::path& blob)> damage;
    bool fetched_again;
  };
  const Case cases[] = {
      {"too short", [](const fs::path& blob) { fs::resize_file(blob, fs::file_size(blob) / 2); }, true},
      {"too long",
       [](const fs::path& blob) { testing::write_file(blob, testing::read_file(blob) + std::string(1000, 'x')); },
       true},
      {"too long, in a cache from before sizes were recorded",
       [](const fs::path& blob) {
         // One extra byte, and the .verified folder two levels above the blob is removed, so no
         // recorded size can expose the change.
         testing::write_file(blob, testing::read_file(blob) + "x");
         fs::remove_all(blob.parent_path().parent_path() / ".verified");
       },
       true},
      {"whole, in a cache from before sizes were recorded",
       [](const fs::path& blob) { fs::remove_all(blob.parent_path().parent_path() / ".verified"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server;
    FakeHub hub(server, REPO);
    hub.publish(repo_files(model));
    TempDir cache;
    const fs::path snapshot = fetch_snapshot(REPO, cache.path(), at(server));
    const fs::path blob = cache / "models--Systran--faster-whisper-tiny" / "blobs" / testing::sha256_hex(model);
    c.damage(blob);

    // The lookup must fail in exactly the cases where a new download is expected; a lookup that
    // still succeeded would hand the damaged file to the caller.
    EXPECT_EQ(find_snapshot(cache.path(), REPO).has_value(), !c.fetched_again);
    EXPECT_EQ(fetch_snapshot(REPO, cache.path(), at(server)), snapshot);
    EXPECT_EQ(testing::read_file(snapshot / "model.bin"), model);
    // Counts the GETs of model.bin over both fetches: the first download, plus one more only where
    // the blob was damaged.
    EXPECT_EQ(hub.storage_requests("model.bin").size(), c.fetched_again ? 2u : 1u);
    EXPECT_EQ(find_snapshot(cache.path(), REPO), snapshot);
  }
}

TEST(Hub, AModelThatDoesNotLoadIsSetAsideAndFetchedAgain) {
  HttpServer server;
  FakeHub hub(server, REPO);
  const std::string model = payload();
  hub.publish(repo_files(model));
  TempDir cache;
  const fs::path snapshot = fetch_snapshot(REPO, cache.path(), at(server));
  // config.json spliced by an older fetch: the right size, the wrong bytes.
  const fs::path config_blob = fs::canonical(snapshot / "config.json");
  // Same length as the original, 16 bytes, so a size comparison passes. The write goes to the
  // canonical path, which means the blob itself changes and the snapshot's link stays in place.
  testing::write_file(config_blob, R"({"lang_ids": [}})");
  const std::size_t requests_before = server.requests().size();

  int checks = 0;
  FetchOptions options = at(server);
  // The check callback stands for loading the model: a throw means that the snapshot is unusable.
  // It runs once on the damaged cache and again after the repair, hence the count of two below.
  options.check = [&](const fs::path& dir) {
    ++checks;
    if (testing::read_file(dir / "config.json") != R"({"lang_ids": []})") throw std::runtime_error("not valid JSON");
  };
  EXPECT_EQ(fetch_snapshot(REPO, cache.path(), options), snapshot);
  EXPECT_EQ(checks, 2);
  EXPECT_EQ(testing::read_file(snapshot / "config.json"), R"({"lang_ids": []})");
  EXPECT_GT(server.requests().size(), requests_before);
  // model.bin's checksum still matched: linked back, not fetched again.
  EXPECT_EQ(hub.storage_requests("model.bin").size(), 1u);
  EXPECT_EQ(testing::read_file(snapshot / "model.bin"), model);

  // A model that never loads: the second failure is the caller's, after one more fetch.
  options.check = [&](const fs::path&) { throw std::runtime_error("unsupported model"); };
  // The prefix shows that the callback's own exception reaches the caller as it was, not wrapped
  // in a HubError.
  EXPECT_EQ(hub_error([&] { fetch_snapshot(REPO, cache.path(), options); }), "other error: unsupported model");
  EXPECT_EQ(hub.storage_requests("model.bin").size(), 1u);
}

// The free space comes from a callback, so a nearly full disk can be played without filling one. A
// refusal has to come before model.bin is requested.
TEST(Hub, RefusesAFetchTheDiskHasNoRoomFor) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> declared;  // model.bin's size as the hub states it; nullopt: its real size
    std::uint64_t free;
    const char* want;  // "" when the fetch goes ahead
  };
  // The space needed is more than the download itself: 51 MB for about 0.6 MB of files, 3,292 MB
  // for a declared 3,087 MB. Free space is rounded down in the text, 10,400,000 bytes to 10 MB and
  // 1,624,900,000 to 1,624 MB, so it is not overstated.
  const Case cases[] = {
      {"room enough", std::nullopt, 60'000'000, ""},
      {"a small model, a nearly full disk", std::nullopt, 10'400'000,
       "The speech model Systran/faster-whisper-tiny needs 51 MB of free space in {cache}, and 10 MB is free. Free "
       "some space and try again."},
      {"a large model", 3'087'000'000, 1'624'900'000,
       "The speech model Systran/faster-whisper-tiny needs 3,292 MB of free space in {cache}, and 1,624 MB is free. "
       "Free some space and try again."},
  };
  const std::string model = payload();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server;
    FakeHub hub(server, REPO);
    hub.publish(repo_files(model));
    // Changes only the announced size; the body served stays at 600,000 bytes. That does no harm,
    // because this case is refused before the body is requested.
    if (c.declared) hub.declare_size("model.bin", c.declared);
    TempDir cache;
    FetchOptions options = at(server);
    std::vector<fs::path> asked;
    options.free_space = [&](const fs::path& dir) -> std::optional<std::uint64_t> {
      asked.push_back(dir);
      return c.free;
    };
    const std::string error = hub_error([&] { fetch_snapshot(REPO, cache.path(), options); });
    std::string want = c.want;
    if (want.empty()) want = "fetched";
    // The cache path is known only at run time, so the expected text carries a seven-character
    // marker that is swapped for it here.
    if (const auto at = want.find("{cache}"); at != std::string::npos) want.replace(at, 7, cache.path().string());
    EXPECT_EQ(error, want);
    ASSERT_EQ(asked.size(), 1u);
    // The space is asked for once, and for a folder directly below the cache root.
    EXPECT_EQ(asked[0].parent_path(), cache.path());
    EXPECT_EQ(hub.storage_requests("model.bin").size(), *c.want ? 0u : 1u);
  }
}

// Each case breaks one step of the fetch, from the listing through the metadata to the content,
// and expects a readable sentence with no model.bin in the snapshot.
TEST(Hub, FailuresAreSentencesAPersonCanActOn) {
  struct Case {
    const char* name;
    std::function<void(HttpServer&, FakeHub&)> setup;
    const char* want;
  };
  const std::string model = payload(5000);
  const Case cases[] = {
      {"unknown repository", [](HttpServer&, FakeHub&) {}, "has no Systran/faster-whisper-tiny (HTTP 404)"},
      {"server error on the listing",
       [](HttpServer& s, FakeHub& h) { s.route("GET", h.listing_path(), HttpResponse{503, {}, "busy"}); },
       "had a problem (HTTP 503). Try again later."},
      {"listing that is not JSON",
       [](HttpServer& s, FakeHub& h) { s.route("GET", h.listing_path(), HttpResponse{200, {}, "<html>"}); },
       "sent a listing of Systran/faster-whisper-tiny that is not JSON"},
      {"listing without model.bin",
       [](HttpServer& s, FakeHub& h) {
         s.route("GET", h.listing_path(), HttpResponse{200, {}, R"({"sha": "abc", "siblings": [{"rfilename": "config.json"}]})"});
       },
       "has no model.bin"},
      {"revision that would leave the cache",
       [](HttpServer& s, FakeHub& h) {
         // The revision becomes a folder name under snapshots/, so ../../etc would put files
         // outside the repository's own folder. It has to be refused before a path is built from
         // it.
         s.route("GET", h.listing_path(), HttpResponse{200, {}, R"({"sha": "../../etc", "siblings": [{"rfilename": "model.bin"}]})"});
       },
       "named an odd revision"},
      {"storage gone",
       [&](HttpServer&, FakeHub& h) {
         // Publishing first lets the listing and the metadata succeed, so that the 404 is met at
         // the content itself.
         h.publish(repo_files(model));
         h.serve_storage("model.bin", HttpResponse{404, {}, "gone"});
       },
       "has no model.bin of Systran/faster-whisper-tiny (HTTP 404)"},
      {"file without an identity",
       [&](HttpServer& s, FakeHub& h) {
         h.publish(repo_files(model));
         // The tag would name the file under blobs/, so one that contains path steps has to count
         // as no identity at all.
         s.route("HEAD", std::string("/") + REPO + "/resolve/" + FakeHub::COMMIT + "/config.json",
                 HttpResponse{200, {{"ETag", "\"../../x\""}}, ""});
       },
       "did not identify config.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server;
    FakeHub hub(server, REPO);
    c.setup(server, hub);
    TempDir cache;
    const std::string error = hub_error([&] { fetch_snapshot(REPO, cache.path(), at(server)); });
    EXPECT_NE(error.find(c.want), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(cache / "models--Systran--faster-whisper-tiny" / "snapshots" / FakeHub::COMMIT / "model.bin"));
  }
}

// Three ways to get no data: no server, downloads switched off, and a server that accepts the
// request but does not go on sending.
TEST(Hub, NoNetworkOfflineAndStalledTransfers) {
  TempDir cache;
  FetchOptions nowhere;
  const int port = testing::unused_port();
  nowhere.endpoint = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(hub_error([&] { fetch_snapshot(REPO, cache.path(), nowhere); }),
            "Could not reach the model server at 127.0.0.1:" + std::to_string(port) +
                ". Check the internet connection and try again.");

  HttpServer server;
  FakeHub hub(server, REPO);
  const std::string model = payload(5000);
  hub.publish(repo_files(model));
  {
    // The inner block ends the setting, so the fetches further down go to the network again.
    const ScopedEnv offline("HF_HUB_OFFLINE", "1");
    const std::string error = hub_error([&] { fetch_snapshot(REPO, cache.path(), at(server)); });
    EXPECT_NE(error.find("downloads are turned off (HF_HUB_OFFLINE is set)"), std::string::npos) << error;
    // The refusal has to come before the first request, although the server is running and could
    // answer.
    EXPECT_TRUE(server.requests().empty());
  }

  HttpResponse hang;
  hang.hang = true;
  hub.serve_storage("model.bin", hang);
  FetchOptions impatient = at(server);
  // The hanging reply is given up after one second without data, which keeps the test short.
  impatient.stall_timeout_s = 1;
  const std::string error = hub_error([&] { fetch_snapshot(REPO, cache.path(), impatient); });
  EXPECT_NE(error.find("stopped sending model.bin"), std::string::npos) << error;
  EXPECT_EQ(find_snapshot(cache.path(), REPO), std::nullopt);

  for (const char* bad : {"../escape", "Systran/..", "Systran/a b", "noslash"})
    EXPECT_NE(hub_error([&] { fetch_snapshot(bad, cache.path(), at(server)); }).find("is not a model name"),
              std::string::npos) << bad;
}

TEST(Hub, HttpsWithVerifiedCertificatesOnly) {
  TempDir certs;
  const testing::TestCertificates pki = testing::make_test_certificates(certs.path());
  const std::string model = payload(20'000);
  {
    HttpServer server(pki.trusted);
    // The content comes from a second TLS server, so the configured CA has to be applied to the
    // storage host as well as to the hub.
    HttpServer storage(pki.trusted);
    FakeHub hub(server, REPO, HubAnswers::through_resolve_cache, &storage);
    hub.publish(repo_files(model));
    TempDir cache;
    FetchOptions options = at(server);
    options.ca_file = pki.ca_certificate;
    EXPECT_EQ(testing::read_file(fetch_snapshot(REPO, cache.path(), options) / "model.bin"), model);
  }
  // One certificate is not signed by the test CA, the other does not match the host being
  // contacted. Both have to fail, although the CA file is configured.
  for (const auto* identity : {&pki.self_signed, &pki.wrong_host}) {
    HttpServer server(*identity);
    FakeHub hub(server, REPO);
    hub.publish(repo_files(model));
    TempDir cache;
    FetchOptions options = at(server);
    options.ca_file = pki.ca_certificate;
    const std::string error = hub_error([&] { fetch_snapshot(REPO, cache.path(), options); });
    EXPECT_NE(error.find("Could not verify the identity of the model server"), std::string::npos) << error;
    // No recorded request means that the connection was given up during the TLS handshake, before
    // a path or header was sent.
    EXPECT_TRUE(server.requests().empty());
  }
}

TEST(Hub, ARenamedRepositoryIsFollowedToItsNewName) {
  HttpServer server;
  FakeHub hub(server, REPO);
  const std::string model = payload(20'000);
  const auto files = repo_files(model);
  hub.publish(files);
  // The old name answers every request with a relative redirect to the new one, as the hub does.
  const std::string old_repo = "Systran/whisper-tiny-old";
  // The location is a path without scheme or host, so it has to be resolved against the hub's own
  // address.
  server.route("GET", "/api/models/" + old_repo + "/revision/main",
               HttpResponse{307, {{"Location", hub.listing_path()}}, ""});
  for (const FakeHubFile& f : files) {
    // HEAD and GET are both redirected, so the new name has to be followed for the metadata as
    // well as for the content.
    const HttpResponse moved{307, {{"X-Repo-Commit", FakeHub::COMMIT}, {"Location", hub.resolve_path(f.name)}}, ""};
    server.route("HEAD", std::string("/") + old_repo + "/resolve/" + FakeHub::COMMIT + "/" + f.name, moved);
    server.route("GET", std::string("/") + old_repo + "/resolve/" + FakeHub::COMMIT + "/" + f.name, moved);
  }
  TempDir cache;
  const fs::path snapshot = fetch_snapshot(old_repo, cache.path(), at(server));
  // The cache folder keeps the name that was asked for, not the one the hub redirected to, so a
  // later lookup under the old name finds the model.
  EXPECT_EQ(snapshot, cache / "models--Systran--whisper-tiny-old" / "snapshots" / FakeHub::COMMIT);
  EXPECT_EQ(testing::read_file(snapshot / "config.json"), R"({"lang_ids": []})");
  EXPECT_EQ(testing::read_file(snapshot / "model.bin"), model);
}

// Replaces the HEAD answer for config.json alone. A redirect within the same host has to work; a
// loop, a missing address and a foreign commit each have to stop the fetch with a sentence of
// their own.
TEST(Hub, MetadataRedirectsStayOnTheHubAndEnd) {
  struct Case {
    const char* name;
    // Replaces config.json's resolve answer, given the hub and the server's own URL.
    std::function<HttpResponse(const FakeHub&, const std::string& self)> answer;
    const char* want;  // "" when the fetch succeeds
  };
  const std::string config = "/" + std::string(REPO) + "/resolve/" + FakeHub::COMMIT + "/config.json";
  const Case cases[] = {
      {"absolute address on the same host",
       [](const FakeHub& h, const std::string& self) {
         // Same target as the usual relative redirect but written as a full URL, so staying on the
         // hub has to be judged by the host and not by the form of the address.
         return HttpResponse{307, {{"Location", self + h.resolve_cache_path("config.json")}}, ""};
       },
       ""},
      {"a loop", [&](const FakeHub&, const std::string&) { return HttpResponse{307, {{"Location", config}}, ""}; },
       "redirected config.json of Systran/faster-whisper-tiny too many times"},
      {"no address", [](const FakeHub&, const std::string&) { return HttpResponse{302, {}, ""}; },
       "sent config.json of Systran/faster-whisper-tiny to an address that cannot be read"},
      {"another revision",
       [](const FakeHub& h, const std::string&) {
         // The redirect itself leads to a valid file; only the commit header differs from the
         // listing. Accepting it would mix files of two revisions in one snapshot.
         return HttpResponse{307,
                             {{"X-Repo-Commit", "1234567890123456789012345678901234567890"},
                              {"Location", h.resolve_cache_path("config.json")}},
                             ""};
       },
       "answered for another revision of Systran/faster-whisper-tiny"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server;
    FakeHub hub(server, REPO);
    const std::string model = payload(5000);
    hub.publish(repo_files(model));
    server.route("HEAD", config, c.answer(hub, server.url()));
    TempDir cache;
    const std::string error = hub_error([&] { fetch_snapshot(REPO, cache.path(), at(server)); });
    if (*c.want == '\0') {
      EXPECT_EQ(error, "fetched");
      continue;
    }
    EXPECT_NE(error.find(c.want), std::string::npos) << error;
    EXPECT_EQ(find_snapshot(cache.path(), REPO), std::nullopt);
    std::size_t heads = 0;
    // Adds one for each HEAD on the original path. In the loop case every hop returns to that
    // path, so the limit of five below bounds how long a loop is followed.
    for (const auto& r : server.requests()) heads += r.method == "HEAD" && r.target == config;
    EXPECT_LE(heads, 5u);
  }
}

// The hub itself is reached over verified TLS and only the redirect target is plain HTTP, once for
// the content of model.bin and once for the metadata of config.json.
TEST(Hub, NeverFollowsHttpsDownToHttp) {
  TempDir certs;
  const testing::TestCertificates pki = testing::make_test_certificates(certs.path());
  const std::string model = payload(20'000);
  struct Case {
    const char* name;
    bool large_file;  // model.bin's storage is plain HTTP; else config.json is sent to a plain-HTTP address
  };
  for (const Case c : {Case{"storage host without TLS", true}, Case{"resolve cache without TLS", false}}) {
    SCOPED_TRACE(c.name);
    HttpServer server(pki.trusted);
    HttpServer secure_storage(pki.trusted);
    HttpServer plain;
    // In the second case the storage host does use TLS, so the redirect of config.json is the only
    // step that can cause the refusal.
    FakeHub hub(server, REPO, HubAnswers::through_resolve_cache, c.large_file ? &plain : &secure_storage);
    hub.publish(repo_files(model));
    if (!c.large_file)
      server.route("HEAD", hub.resolve_path("config.json"),
                   HttpResponse{307, {{"X-Repo-Commit", FakeHub::COMMIT},
                                      {"Location", plain.url() + hub.resolve_cache_path("config.json")}}, ""});
    TempDir cache;
    FetchOptions options = at(server);
    options.ca_file = pki.ca_certificate;
    const std::string error = hub_error([&] { fetch_snapshot(REPO, cache.path(), options); });
    EXPECT_NE(error.find("to an unencrypted address. The download was refused."), std::string::npos) << error;
    // The refusal has to come from reading the address, before a request goes out to the plain
    // server.
    EXPECT_TRUE(plain.requests().empty());
    EXPECT_EQ(find_snapshot(cache.path(), REPO), std::nullopt);
  }
}

}  // namespace
}  // namespace qvlf::asr
