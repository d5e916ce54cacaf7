// The quiverleaf-transcribe program, run as a real process on the trained test model.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/wav_header.h"
#include "support/child_process.h"
#include "support/npy.h"
#include "support/temp_dir.h"

namespace qvlf {
namespace {

namespace fs = std::filesystem;

// The path is put together from the build tree, so the program has to be built before these tests
// can start it.
fs::path tool() { return testing::binary_dir() / "src" / "tools" / "quiverleaf-transcribe"; }
fs::path model_dir() { return testing::shared_dir() / "tiny-en-model"; }
fs::path sample() { return model_dir() / "samples" / "sample_01.wav"; }

// Takes its arguments by value, so the program's path can go in front without touching the
// caller's list. The offline switch is added with emplace, which leaves a value the caller already
// gave in place; with it set, a model name that is not on disk fails here instead of reaching for
// the network.
testing::ProcessResult run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  args.insert(args.begin(), tool().string());
  env.emplace("HF_HUB_OFFLINE", "1");
  return testing::run_process(args, "", env);
}

// getline drops each newline and a final one adds no extra element, but a blank line counts:
// "a\n\n" gives {"a", ""}. The line counts asserted below depend on this.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The exact texts, times and avg_logprob expected below belong to these settings; changing one can
// move those numbers.
const std::vector<std::string> GREEDY = {"--no-vad", "--beam", "1", "--compute", "float32", "--threads", "1"};

std::vector<std::string> with_greedy(std::vector<std::string> args) {
  args.insert(args.end(), GREEDY.begin(), GREEDY.end());
  return args;
}

TEST(TranscribeTool, PrintsOneLinePerSegment) {
  const auto r = run(with_greedy({model_dir().string(), sample().string()}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines(r.out), (std::vector<std::string>{"[0.00 --> 2.80] Can you sign the forecast by tomorrow?"}));
}

// Each case compares the whole of stdout, so a missing blank line or any extra output fails it
// too. The same end time appears as 2.80 in txt and as 2,800 or 2.800 in the subtitle formats.
TEST(TranscribeTool, WritesEachFormatFromTheSegments) {
  const std::string text = "Can you sign the forecast by tomorrow?";
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string want;
  };
  const Case cases[] = {
      {"txt", {"--format", "txt"}, "[0.00 --> 2.80] " + text + "\n"},
      {"srt", {"--format", "srt"}, "1\n00:00:00,000 --> 00:00:02,800\n" + text + "\n\n"},
      {"vtt", {"--format", "vtt"}, "WEBVTT\n\n00:00:00.000 --> 00:00:02.800\n" + text + "\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{model_dir().string(), sample().string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const auto r = run(with_greedy(args));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.want);
  }
}

TEST(TranscribeTool, TheShortFlagsAreTheirFormats) {
  for (const char* name : {"json", "markdown"}) {
    SCOPED_TRACE(name);
    const auto flag = run(with_greedy({model_dir().string(), sample().string(), std::string("--") + name}));
    const auto format = run(with_greedy({model_dir().string(), sample().string(), "--format", name}));
    ASSERT_EQ(flag.status, 0) << flag.err;
    EXPECT_EQ(flag.out, format.out);
    // Asking twice for the same format is no conflict.
    const auto both = run(with_greedy({model_dir().string(), sample().string(), std::string("--") + name, "--format", name}));
    EXPECT_EQ(both.out, format.out);
  }
}

// Anything Import reads is transcribed the same way: lossless files give the WAV's words and times exactly.
TEST(TranscribeTool, ReadsAudioAndVideoFilesThroughTheImportDecoder) {
  testing::TempDir dir;
  struct Case {
    const char* file;
    // The first option's value, encode[1], also decides below whether the exact times are checked.
    std::vector<std::string> encode;  // ffmpeg arguments between the inputs and the output
    bool video;
  };
  const Case cases[] = {
      {"sample.flac", {"-c:a", "flac"}, false},
      {"sample.mp3", {"-c:a", "libmp3lame", "-b:a", "192k"}, false},
      {"sample.mkv", {"-c:v", "mpeg4", "-c:a", "flac", "-shortest"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Going through env finds ffmpeg on the PATH and gives exit status 127 when there is none,
    // which is what the skip below looks for.
    std::vector<std::string> ffmpeg{"/usr/bin/env", "ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", sample().string()};
    // ffmpeg applies options to the next file named, so this second input has to come before the
    // codec options and the output. It is 4 s of black picture against 3.808 s of sound, and
    // -shortest ends the file near the shorter one.
    if (c.video) ffmpeg.insert(ffmpeg.end(), {"-f", "lavfi", "-i", "color=c=black:s=64x48:r=10:d=4"});
    ffmpeg.insert(ffmpeg.end(), c.encode.begin(), c.encode.end());
    ffmpeg.push_back((dir / c.file).string());
    const auto made = testing::run_process(ffmpeg, "");
    if (made.status == 127) GTEST_SKIP() << "the ffmpeg tool is not installed";
    ASSERT_EQ(made.status, 0) << made.err;

    // Each case gets its own temporary folder, so whatever is found in it after the run was left
    // by that run alone.
    const fs::path scratch = dir / (std::string(c.file) + ".tmp");
    fs::create_directory(scratch);
    const auto r = run(with_greedy({model_dir().string(), (dir / c.file).string(), "--format", "srt"}),
                       {{"TMPDIR", scratch.string()}});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto out = lines(r.out);
    // One SubRip cue is four lines: number, times, text and the blank line that closes it.
    ASSERT_EQ(out.size(), 4u) << r.out;
    EXPECT_EQ(out[2], "Can you sign the forecast by tomorrow?");
    // MP3 coding can pad and shift the sound slightly, so for such a file only the words are
    // compared.
    if (c.encode[1] == "flac") {
      EXPECT_EQ(out[1], "00:00:00,000 --> 00:00:02,800");
    }
    EXPECT_TRUE(fs::is_empty(scratch)) << "the decoded copy is left behind";
  }
}

TEST(TranscribeTool, JsonLinesAndDumps) {
  testing::TempDir dir;
  const auto r = run(with_greedy({model_dir().string(), sample().string(), "--json", "--dump", (dir / "d").string()}));
  ASSERT_EQ(r.status, 0) << r.err;
  const auto out = lines(r.out);
  ASSERT_EQ(out.size(), 1u);
  const Json segment = parse_json(out[0]);
  EXPECT_EQ(segment["id"], 1);
  EXPECT_EQ(segment["seek"], 0);
  // JSON keeps the leading space of the decoded text, which the plain and subtitle outputs leave
  // out.
  EXPECT_EQ(segment["text"], " Can you sign the forecast by tomorrow?");
  EXPECT_NEAR(segment["avg_logprob"].get<double>(), -0.249, 0.0006);
  EXPECT_EQ(segment["temperature"], 0.0);

  // 3.808 s: 60928 samples, 1 + 60928 / 160 = 381 frames.
  const testing::NpyArray mel = testing::read_npy(dir / "d" / "mel.npy");
  EXPECT_EQ(mel.shape, (std::vector<std::size_t>{80, 381}));
  // Whisper's encoder sees a window padded to 30 s: 3000 frames of 10 ms, halved by its
  // convolution to 1500 positions, however short the audio is. 256 is this model's width.
  const testing::NpyArray encoder = testing::read_npy(dir / "d" / "encoder0.npy");
  EXPECT_EQ(encoder.shape, (std::vector<std::size_t>{1500, 256}));
  const testing::NpyArray logits = testing::read_npy(dir / "d" / "logits0.npy");
  EXPECT_EQ(logits.shape, (std::vector<std::size_t>{51865}));
  const Json tokens = parse_json(testing::read_file(dir / "d" / "tokens0.json"))["tokens"];
  // <|0.30|> (where the speech starts), the text, <|2.80|>: with no timestamp pair the segment still starts at the
  // window's start, 0.00. The segment's tokens are exactly these.
  EXPECT_EQ(tokens.front(), 50364 + 15);
  // Timestamp tokens count up from 50364 in steps of 0.02 s, so 15 is 0.30 s and 140 is 2.80 s.
  EXPECT_EQ(tokens.back(), 50364 + 140);
  EXPECT_EQ(tokens, segment["tokens"]);
}

TEST(TranscribeTool, MarkdownHasTheNotesAndTheTranscript) {
  const auto r = run(with_greedy({model_dir().string(), sample().string(), "--markdown"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("sample_01.wav"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Can you sign the forecast by tomorrow?"), std::string::npos) << r.out;
}

// The sample's samples `times` over as one 16-bit WAV file.
void write_repeated_sample(const fs::path& path, int times) {
  const std::string bytes = testing::read_file(sample());
  const WavInfo info = read_wav_header(sample());
  // An ASSERT returns from this helper only, not from the test that called it; the file is then
  // never written.
  ASSERT_EQ(info.encoding, WavEncoding::pcm);
  // Only the sample data is taken, by offset and length, so header bytes or later chunks are not
  // repeated as sound.
  const std::string data =
      bytes.substr(info.data_offset, static_cast<std::size_t>(info.frame_count) * info.block_align);
  std::string samples;
  for (int i = 0; i < times; ++i) samples += data;
  // Writes a number lowest byte first, as RIFF wants it: le(16, 4) is the bytes 10 00 00 00 in
  // hex.
  const auto le = [](std::uint32_t v, int width) {
    std::string out;
    for (int i = 0; i < width; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
  };
  const auto size = static_cast<std::uint32_t>(samples.size());
  // The RIFF size counts everything after itself: 4 bytes of "WAVE", 24 of the fmt chunk and 8 of
  // the data chunk's header make the 36. Both size fields are 32 bits wide, which limits how often
  // the sample can be repeated.
  testing::write_file(path, "RIFF" + le(36 + size, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(info.channels, 2) +
                                le(info.frame_rate, 4) + le(info.frame_rate * info.block_align, 4) +
                                le(info.block_align, 2) + le(info.bits_per_sample, 2) + "data" + le(size, 4) + samples);
}

// Stopped from the keyboard or by the system, the tool removes its decoded copy and then ends by that same signal,
// so the shell sees it was stopped rather than that it finished.
TEST(TranscribeTool, AStopSignalRemovesTheDecodedCopyAndEndsByTheSignal) {
  testing::TempDir dir;
  const fs::path audio = dir / "long.wav";
  write_repeated_sample(audio, 150);  // nine and a half minutes: far from done when its first segment is out
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(::strsignal(signal));
    const fs::path scratch = dir / ("tmp-" + std::to_string(signal));
    fs::create_directory(scratch);
    // Started directly rather than through run(), which returns only once the process has ended,
    // so the offline switch is given here again.
    testing::ChildProcess child({tool().string(), model_dir().string(), audio.string(), "--no-vad", "--beam", "1"},
                                {{"TMPDIR", scratch.string()}, {"HF_HUB_OFFLINE", "1"}});
    // Waiting for a line makes sure the signal lands in the middle of the work. This relies on the
    // tool sending out each segment as it is ready; output held back to the end would arrive too
    // late.
    const std::optional<std::string> first = child.read_line();  // the decoded copy is being read now
    ASSERT_TRUE(first.has_value()) << child.finish() << child.err();
    // Without this check, an empty folder at the end could simply mean that no copy was ever made
    // there.
    EXPECT_FALSE(fs::is_empty(scratch));
    ASSERT_EQ(::kill(child.pid(), signal), 0);
    // kill only sends the signal, so the process has to be waited for before its ending and its
    // folder are looked at.
    child.finish();
    EXPECT_EQ(child.ended_by_signal(), signal) << child.err();
    EXPECT_EQ(child.err(), "");
    EXPECT_TRUE(fs::is_empty(scratch)) << "the decoded copy is left behind";
  }
}

// Status 1 is for a file or model that cannot be used, 2 for a command line that is wrong. Either
// way stdout stays empty, so a script never takes an error for a transcript.
TEST(TranscribeTool, FailuresExitNonZeroWithOneLine) {
  testing::TempDir dir;
  testing::write_file(dir / "notes.txt", "not audio");
  struct Case { const char* name; std::vector<std::string> args; int status; const char* says; };
  const Case cases[] = {
      {"not audio", {model_dir().string(), (dir / "notes.txt").string()}, 1,
       "This file has no audio that can be read: notes.txt"},
      {"missing audio", {model_dir().string(), (dir / "nothing.wav").string()}, 1, "nothing.wav"},
      {"no model offline", {"small", sample().string(), "--models-dir", (dir / "models").string()}, 1, ""},
      {"unknown option", {model_dir().string(), sample().string(), "--fast"}, 2, "--fast"},
      {"bad beam", {model_dir().string(), sample().string(), "--beam", "zero"}, 2, "--beam"},
      {"bad compute", {model_dir().string(), sample().string(), "--compute", "fp16"}, 2, "int8 or float32"},
      {"one argument", {model_dir().string()}, 2, "MODEL and AUDIO"},
      {"unknown format", {model_dir().string(), sample().string(), "--format", "docx"}, 2, "txt, json, srt, vtt or markdown"},
      {"two formats", {model_dir().string(), sample().string(), "--json", "--format", "srt"}, 2, "two different output formats"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(lines(r.err).size(), 1u) << r.err;
    // rfind with position 0 can match only at the very start, which makes it a prefix test.
    EXPECT_EQ(r.err.rfind("quiverleaf-transcribe: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace qvlf
