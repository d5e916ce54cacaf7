// quiverleaf-transcribe MODEL AUDIO [options]: prints each segment as it is decoded, as a line, a JSON object or a
// subtitle cue, or the notes document at the end. AUDIO is anything Import reads, decoded by the same code.
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "asr/audio.h"
#include "asr/hub.h"
#include "asr/transcription.h"
#include "asr/vad.h"
#include "base/json.h"
#include "base/unicode.h"
#include "core/audio/audio_import.h"
#include "core/notes/export.h"
#include "core/notes/notes.h"
#include "core/speech/transcribe.h"
#include "tools/stop_signals.h"
#include "tools/subtitles.h"

namespace fs = std::filesystem;

namespace qvlf {
namespace {

constexpr const char* USAGE =
    "usage: quiverleaf-transcribe MODEL AUDIO [--format txt|json|srt|vtt|markdown] [--json] [--markdown]\n"
    "                             [--beam N] [--no-vad] [--language xx] [--prompt TEXT] [--threads N]\n"
    "                             [--compute int8|float32] [--dump DIR] [--models-dir DIR] [--vad FILE]\n"
    "MODEL is a model folder or a size name (tiny, base, small, medium) looked up in the models folder.\n"
    "AUDIO is any audio or video file the app can import (WAV, MP3, M4A, FLAC, Ogg, MP4, MKV, ...).\n"
    "--format: txt (default) prints \"[start --> end] text\" per segment, json one JSON object per segment,\n"
    "srt and vtt subtitles, markdown the notes and the transcript; --json and --markdown are short for two of them.\n";

struct UsageError : std::runtime_error { using std::runtime_error::runtime_error; };

enum class OutputFormat { txt, json, srt, vtt, markdown };

struct FormatName {
  const char* name;
  OutputFormat format;
};
constexpr FormatName FORMATS[] = {{"txt", OutputFormat::txt},
                                  {"json", OutputFormat::json},
                                  {"srt", OutputFormat::srt},
                                  {"vtt", OutputFormat::vtt},
                                  {"markdown", OutputFormat::markdown}};

struct Arguments {
  std::string model;
  fs::path audio;
  OutputFormat format = OutputFormat::txt;
  std::optional<int> beam;
  bool vad = true;
  std::optional<fs::path> vad_path;  // the Silero weights; absent: the copy beside the program
  std::optional<std::string> language;
  std::optional<std::string> prompt;
  int threads = 0;
  asr::ComputeType compute = asr::ComputeType::int8;
  std::optional<fs::path> dump_dir;
  fs::path models_dir;
};

int to_int(const std::string& option, const std::string& text, int lowest) {
  try {
    std::size_t used = 0;
    const int value = std::stoi(text, &used);
    if (used == text.size() && value >= lowest) return value;
  } catch (const std::exception&) {
  }
  throw UsageError(option + " needs a whole number of at least " + std::to_string(lowest) + ", not \"" + text + "\"");
}

fs::path default_models_dir() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) throw UsageError("HOME is not set; give --models-dir");
  return fs::path(home) / ".config" / "quiverleaf-meeting-notes" / "models";
}

Arguments parse_arguments(int argc, char** argv) {
  Arguments args;
  std::vector<std::string> positional;
  std::optional<fs::path> models_dir;
  std::optional<std::pair<std::string, OutputFormat>> chosen;  // the option that chose the format, and the format
  // One output format per run: two different choices are a mistake worth naming, not a silent last-one-wins.
  const auto choose = [&](const std::string& option, OutputFormat format) {
    if (chosen && chosen->second != format)
      throw UsageError(option + " and " + chosen->first + " ask for two different output formats");
    chosen = {option, format};
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw UsageError(a + " needs a value");
      return argv[++i];
    };
    if (a == "--json") choose(a, OutputFormat::json);
    else if (a == "--markdown") choose(a, OutputFormat::markdown);
    else if (a == "--format") {
      const std::string name = value();
      const auto* found = std::find_if(std::begin(FORMATS), std::end(FORMATS),
                                       [&](const FormatName& f) { return name == f.name; });
      if (found == std::end(FORMATS)) throw UsageError("--format is txt, json, srt, vtt or markdown, not \"" + name + "\"");
      choose(a + " " + name, found->format);
    }
    else if (a == "--no-vad") args.vad = false;
    else if (a == "--vad") args.vad_path = fs::path(value());
    else if (a == "--beam") args.beam = to_int(a, value(), 1);
    else if (a == "--threads") args.threads = to_int(a, value(), 0);
    else if (a == "--language") args.language = value();
    else if (a == "--prompt") args.prompt = value();
    else if (a == "--dump") args.dump_dir = fs::path(value());
    else if (a == "--models-dir") models_dir = fs::path(value());
    else if (a == "--compute") {
      const std::string c = value();
      if (c == "int8") args.compute = asr::ComputeType::int8;
      else if (c == "float32") args.compute = asr::ComputeType::float32;
      else throw UsageError("--compute is int8 or float32, not \"" + c + "\"");
    } else if (a == "-h" || a == "--help") {
      std::cout << USAGE;
      std::exit(0);
    } else if (a.size() > 1 && a[0] == '-' && a != "-") {
      throw UsageError("unknown option " + a);
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() != 2) throw UsageError("expected MODEL and AUDIO");
  args.model = positional[0];
  args.audio = positional[1];
  args.models_dir = models_dir ? *models_dir : default_models_dir();
  if (chosen) args.format = chosen->second;
  return args;
}

// A folder holding model.bin is used as it is; anything else names a size in the models folder.
fs::path resolve_model(const Arguments& args) {
  const fs::path as_path(args.model);
  if (fs::is_directory(as_path) && fs::exists(as_path / "model.bin")) return as_path;
  if (args.model.find('/') != std::string::npos && fs::exists(as_path))
    throw std::runtime_error("no model.bin in " + args.model);
  return asr::fetch_model(args.model, args.models_dir);
}

// NumPy's .npy format, version 1.0, little-endian float32 in C order.
void write_npy(const fs::path& path, const std::vector<std::size_t>& shape, const float* data) {
  std::string dims;
  std::size_t count = 1;
  for (std::size_t d : shape) {
    dims += std::to_string(d) + ", ";
    count *= d;
  }
  dims.pop_back();                           // "(51865,)" for one dimension
  if (shape.size() > 1) dims.pop_back();     // "(80, 3000)" for more
  std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': (" + dims + "), }";
  const std::size_t unpadded = 10 + header.size() + 1;
  header += std::string((64 - unpadded % 64) % 64, ' ') + "\n";
  std::ofstream out(path, std::ios::binary);
  out.write("\x93NUMPY\x01\x00", 8);
  const std::uint16_t length = static_cast<std::uint16_t>(header.size());
  const char length_bytes[2] = {static_cast<char>(length & 0xff), static_cast<char>(length >> 8)};
  out.write(length_bytes, 2);
  out << header;
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(count * sizeof(float)));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A private folder under the temporary directory, removed with everything in it.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (fs::temp_directory_path() / "quiverleaf-transcribe-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder in " + pattern);
    _path = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(_path, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const fs::path& path() const { return _path; }

 private:
  fs::path _path;
};

// The recording as the app keeps an imported file: decoded by Import into a 16 kHz mono 16-bit WAV in `scratch`,
// which the transcription then reads as it reads a recording of its own.
fs::path import_recording(const fs::path& source, const ScratchFolder& scratch, const StopSignals& stops) {
  const fs::path wav = scratch.path() / "audio.wav";
  import_audio(source, wav, {}, &stops.stop_flag());
  return wav;
}

// A recording's samples that stop coming once a stop signal came: a long first reading for the speech, or a
// long stretch of decoding, ends at the next block.
class StoppableReader final : public asr::SampleReader {
 public:
  StoppableReader(std::unique_ptr<asr::SampleReader> reader, const StopSignals& stops)
      : _reader(std::move(reader)), _stops(stops) {}
  bool read(std::vector<float>& block) override {
    _stops.check();
    return _reader->read(block);
  }

 private:
  std::unique_ptr<asr::SampleReader> _reader;
  const StopSignals& _stops;
};

std::string clock_seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", seconds);
  return text;
}

void transcribe(const Arguments& args, const fs::path& model_dir, const StopSignals& stops) {
  const auto model = asr::WhisperModel::load(model_dir, {.threads = args.threads, .compute_type = args.compute});
  // The imported copy is read block by block while the segments come (a first reading finds the speech), so it
  // stays until the end; memory does not grow with the recording's length.
  const ScratchFolder scratch;
  const fs::path wav = import_recording(args.audio, scratch, stops);
  asr::VadOptions vad_options;
  vad_options.min_silence_duration_ms = 700;  // as the product transcribes
  const std::shared_ptr<const asr::SileroVad> vad =
      args.vad ? asr::SileroVad::load(args.vad_path.value_or(asr::default_vad_path())) : nullptr;

  asr::TranscribeOptions options;
  options.language = args.language;
  if (args.prompt && !args.prompt->empty()) options.initial_prompt = args.prompt;
  std::unique_ptr<asr::Transcription> made;
  if (args.dump_dir) {
    // The feature dump needs the whole matrix, so this diagnostic run holds the recording in memory.
    std::vector<float> pcm = asr::read_audio(wav);
    stops.check();
    options.beam_size = args.beam ? *args.beam : beam_for(static_cast<double>(pcm.size()) / asr::SAMPLE_RATE_HZ);
    if (vad) options.vad = asr::voice_detector(vad, vad_options);
    made = std::make_unique<asr::Transcription>(model, std::move(pcm), options);
  } else {
    asr::StreamedRecording recording;
    recording.open = [wav, &stops]() -> std::unique_ptr<asr::SampleReader> {
      return std::make_unique<StoppableReader>(std::make_unique<asr::WavFileReader>(wav), stops);
    };
    const std::unique_ptr<asr::SampleReader> reader = recording.open();
    if (vad) {
      asr::SpeechMap map = asr::detect_speech(vad, *reader, vad_options);
      recording.length = map.length;
      recording.speech = std::move(map.spans);
    } else {
      std::vector<float> block;
      while (reader->read(block)) recording.length += static_cast<std::int64_t>(block.size());
    }
    options.beam_size =
        args.beam ? *args.beam : beam_for(static_cast<double>(recording.length) / asr::SAMPLE_RATE_HZ);
    made = std::make_unique<asr::Transcription>(model, std::move(recording), options);
  }
  asr::Transcription& transcription = *made;

  if (args.dump_dir) {
    fs::create_directories(*args.dump_dir);
    const asr::LogMel& mel = transcription.features();
    write_npy(*args.dump_dir / "mel.npy", {static_cast<std::size_t>(mel.n_mels), static_cast<std::size_t>(mel.frames)},
              mel.values.data());
    const fs::path dir = *args.dump_dir;
    transcription.on_first_window([dir](const asr::FirstWindowTrace& trace) {
      const auto states = trace.encoder.states();
      write_npy(dir / "encoder0.npy",
                {static_cast<std::size_t>(trace.encoder.positions()), static_cast<std::size_t>(trace.encoder.width())},
                states.data());
      write_npy(dir / "logits0.npy", {trace.first_logits.size()}, trace.first_logits.data());
      Json tokens = Json::array();
      for (int t : trace.tokens) tokens.push_back(t);
      std::ofstream(dir / "tokens0.json") << dumps(Json{{"tokens", tokens}}) << "\n";
    });
  }

  const std::optional<SubtitleFormat> subtitles = args.format == OutputFormat::srt   ? SubtitleFormat::srt
                                                   : args.format == OutputFormat::vtt ? SubtitleFormat::vtt
                                                                                      : std::optional<SubtitleFormat>();
  if (subtitles) std::cout << subtitle_header(*subtitles);
  int cues = 0;
  std::vector<Segment> segments;
  std::int64_t ordinal = 0;
  while (std::optional<asr::TranscribedSegment> s = transcription.next()) {
    stops.check();
    const std::string text = unicode::strip(s->text);
    if (subtitles) {
      if (!text.empty()) std::cout << subtitle_cue(*subtitles, ++cues, s->start, s->end, text);
    } else if (args.format == OutputFormat::json) {
      Json tokens = Json::array();
      for (int t : s->tokens) tokens.push_back(t);
      Json line = {{"id", s->id},           {"seek", s->seek},
                   {"start", s->start},     {"end", s->end},
                   {"text", s->text},       {"tokens", tokens},
                   {"avg_logprob", s->avg_logprob}, {"compression_ratio", s->compression_ratio},
                   {"no_speech_prob", s->no_speech_prob}, {"temperature", s->temperature}};
      std::cout << dumps(line) << "\n";
    } else if (args.format == OutputFormat::txt) {
      std::cout << "[" << clock_seconds(s->start) << " --> " << clock_seconds(s->end) << "] " << text << "\n";
    }
    std::cout.flush();
    if (!text.empty()) segments.push_back({s->start, s->end, text, ordinal});
    ++ordinal;
  }

  if (args.format == OutputFormat::markdown) {
    Meeting meeting;
    meeting.title = args.audio.filename().string();
    struct stat st {};
    meeting.started_at = ::stat(args.audio.c_str(), &st) == 0 ? static_cast<double>(st.st_mtime) : 0.0;
    meeting.duration = transcription.info().duration_s;
    meeting.audio_path = args.audio.string();
    meeting.state = MeetingState::transcribed;
    std::cout << full_markdown(meeting, extract_notes(segments), segments);
    std::cout.flush();
  }
}

// How a run ended: its exit status, or the stop signal the program must end by.
struct Ending {
  int status = 0;
  int signal = 0;
};

Ending run(int argc, char** argv) {
  const Arguments args = parse_arguments(argc, argv);
  // A download stopped halfway is resumed next time, so until the model is on disk the two signals keep their
  // default action; from here on they are a clean stop.
  const fs::path model_dir = resolve_model(args);
  const StopSignals stops;
  try {
    transcribe(args, model_dir, stops);
  } catch (const std::exception&) {
    if (stops.received() != 0) return {1, stops.received()};  // the work unwinding from the stop, not a failure
    throw;
  }
  return {0, stops.received()};
}

}  // namespace
}  // namespace qvlf

int main(int argc, char** argv) {
  try {
    const qvlf::Ending ending = qvlf::run(argc, argv);
    if (ending.signal != 0) {
      // Everything made on the way is gone by now; the shell learns the program was stopped, as it asked.
      std::cout.flush();
      qvlf::end_by_signal(ending.signal);
    }
    return ending.status;
  } catch (const qvlf::UsageError& e) {
    std::cerr << "quiverleaf-transcribe: " << e.what() << " (see --help)\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "quiverleaf-transcribe: " << e.what() << "\n";
    return 1;
  }
}
