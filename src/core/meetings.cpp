#include "core/meetings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>
#include <random>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "base/atomic_file.h"
#include "base/errors.h"
#include "base/local_time.h"
#include "base/log.h"
#include "base/unicode.h"
#include "core/audio/audio_import.h"
#include "core/notes/export.h"
#include "core/notes/generated_notes.h"
#include "core/speech/models.h"
#include "core/audio/wav.h"

namespace qvlf {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t MATCH_KEY_CHARS = 60;

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec)) && !ec;
}

std::vector<std::string> texts(const std::vector<Note>& notes) {
  std::vector<std::string> out;
  out.reserve(notes.size());
  for (const Note& note : notes) out.push_back(note.text);
  return out;
}

[[noreturn]] void throw_errno(const std::string& what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// Makes a WAV file cut off by a crash sound: when the data size in its header disagrees with the whole frames
// actually present after the header (the size update after a block, or the block itself, may not have reached
// the disk), both RIFF size fields are set to those frames. Nothing is truncated, so no audio is lost; a partial
// frame at the end stays outside the count. Throws FormatError for a file that is not a PCM WAV,
// std::system_error when it cannot be read or written.
void repair_wav_sizes(const fs::path& path) {
  const WavInfo info = read_pcm_wav_info(path);
  const std::uint64_t frame_bytes = static_cast<std::uint64_t>(info.channels) * info.sample_width;
  const std::uint64_t size = fs::file_size(path);
  const std::uint64_t present = size > info.data_offset ? size - info.data_offset : 0;
  // RIFF sizes are 32-bit, and the RIFF size counts everything after its own field.
  const std::uint64_t riff_extra = info.data_offset - 8;
  const std::uint64_t limit = std::numeric_limits<std::uint32_t>::max() - riff_extra;
  const std::uint64_t frames = std::min(present, limit) / frame_bytes;
  if (static_cast<std::uint64_t>(info.frame_count) == frames) return;
  const std::uint64_t data_bytes = frames * frame_bytes;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw_errno("Cannot repair the recording", path);
  const auto put = [&](std::uint64_t offset, std::uint64_t value) {
    unsigned char bytes[4];
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xff);
    for (;;) {
      const ssize_t n = ::pwrite(fd, bytes, sizeof bytes, static_cast<off_t>(offset));
      if (n == static_cast<ssize_t>(sizeof bytes)) return true;
      if (n < 0 && errno == EINTR) continue;
      if (n >= 0) errno = EIO;
      return false;
    }
  };
  if (!put(4, riff_extra + data_bytes) || !put(info.data_offset - 4, data_bytes) || ::fsync(fd) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    throw_errno("Cannot repair the recording", path);
  }
  if (::close(fd) != 0) throw_errno("Cannot repair the recording", path);
}

const Locations& prepared(const Locations& locations) {
  ensure_dirs(locations);
  return locations;
}

}  // namespace

std::string default_title(double started_at) {
  const std::tm tm = local_time(started_at);
  return std::string(WEEKDAY_NAMES[tm.tm_wday]) + " meeting, " + clock_12h(tm);
}

std::string _match_key(std::string_view text) {
  return unicode::take(unicode::lower(unicode::strip(text)), MATCH_KEY_CHARS);
}

std::string _recording_name(double started_at, int attempt) {
  std::string name = format_local_time(started_at, "%Y-%m-%d %H-%M-%S");
  if (attempt > 0) name += " (" + std::to_string(attempt + 1) + ")";
  return name + ".wav";
}

Meetings::Meetings(const Locations& locations_, const Settings& settings, MeetingsHooks hooks)
    : locations(prepared(locations_)),
      store(locations.meetings_db),
      recorder(SAMPLE_RATE, hooks.audio ? hooks.audio : system_audio_source()),
      _hooks(std::move(hooks)),
      _config(std::make_shared<const Settings>(settings)) {}

Meetings::~Meetings() = default;

void Meetings::close() {
  if (recorder.recording()) recorder.stop();
  store.close();
}

void Meetings::update_config(const Settings& settings) {
  auto fresh = std::make_shared<const Settings>(settings);
  std::shared_ptr<const Settings> old;
  {
    std::lock_guard lock(_config_lock);
    old = std::exchange(_config, fresh);
  }
  if (old->input_device != fresh->input_device) _tell_input(nullptr);
  if (old->model_size == fresh->model_size) return;
  std::shared_ptr<Transcriber> dropped;  // released outside the lock; a running job keeps its own reference
  {
    std::lock_guard lock(_transcriber_lock);
    dropped = std::move(_transcriber);
  }
}

std::shared_ptr<const Settings> Meetings::config() const {
  std::lock_guard lock(_config_lock);
  return _config;
}

std::string Meetings::_model_size() const { return config()->model_size; }

double Meetings::_now() const {
  if (_hooks.now) return _hooks.now();
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::vector<Device> Meetings::devices() const {
  return _hooks.list_inputs ? _hooks.list_inputs() : _input_watch().inputs();
}

InputWatch& Meetings::_input_watch() const {
  std::lock_guard lock(_watch_lock);
  if (!_watch) {
    // The watch calls back into this engine, which outlives it (it is the last member).
    auto* self = const_cast<Meetings*>(this);
    _watch = std::make_unique<InputWatch>([self](const std::vector<Device>& inputs) { self->_tell_input(&inputs); });
  }
  return *_watch;
}

void Meetings::set_input_listener(InputListener listener) {
  const bool watch = listener && !_hooks.list_inputs;
  {
    std::lock_guard lock(_input_listener_lock);
    _input_listener = std::move(listener);
  }
  if (watch) _input_watch();
}

void Meetings::_tell_input(const std::vector<Device>* inputs) {
  // Worked out under the lock, so a change of settings and a change of inputs are told in the order they were seen.
  std::lock_guard lock(_input_listener_lock);
  InputChoice choice;
  choice.device = find_device(inputs ? *inputs : devices(), config()->input_device);
  choice.warning = qvlf::capture_warning(choice.device);
  if (_told_input == choice) return;
  _told_input = choice;
  if (_input_listener) _input_listener(choice);
}

std::optional<Device> Meetings::chosen_device() const {
  return find_device(devices(), config()->input_device);
}

std::string Meetings::capture_warning() const { return qvlf::capture_warning(chosen_device()); }

bool Meetings::model_ready() const { return ModelManager::is_ready(_model_size(), locations.models_dir); }

bool Meetings::download_model(const std::function<void(const DownloadProgress&)>& progress,
                              const ProgressFn& loading) {
  const std::string size = _model_size();
  const std::shared_ptr<Transcriber> transcriber = _transcriber_for(size);
  ModelManager::ModelLoad load;
  // A settings change since the size was read leaves a transcriber for another size: the download proves its own.
  if (transcriber->model_size() == size) load = [&](const fs::path&) { transcriber->load(loading); };
  return ModelManager::download(size, locations.models_dir, progress, {}, load);
}

std::vector<Meeting> Meetings::meetings(std::int64_t limit) { return store.meetings(limit); }
std::vector<Meeting> Meetings::meetings_page(std::optional<MeetingKey> after, std::int64_t limit) {
  return store.meetings_page(after, limit);
}
std::optional<Meeting> Meetings::meeting(std::int64_t meeting_id) { return store.meeting(meeting_id); }
std::vector<Segment> Meetings::segments(std::int64_t meeting_id) { return store.segments(meeting_id); }
std::vector<SearchHit> Meetings::search(const std::string& query, std::int64_t limit) {
  return store.search(query, limit);
}
void Meetings::rename(std::int64_t meeting_id, const std::string& title) { store.rename(meeting_id, title); }
void Meetings::delete_meeting(std::int64_t meeting_id) { store.delete_meeting(meeting_id); }

MeetingsStatus Meetings::status() {
  const StoreStatus totals = store.status();
  const std::optional<Device> device = chosen_device();
  return MeetingsStatus{totals.meetings,
                        totals.seconds,
                        device ? device->name : std::string(),
                        device.has_value() && device->captures_system_audio(),
                        _model_size(),
                        model_ready()};
}

Notes Meetings::notes_for(std::int64_t meeting_id) {
  const std::optional<Meeting> meeting = store.meeting(meeting_id);
  if (!meeting) return Notes{};
  // Later segments overwrite earlier ones, so a repeated line takes its last time (and its side).
  std::unordered_map<std::string, const Segment*> said;
  const std::vector<Segment> segments = store.segments(meeting_id);
  for (const Segment& segment : segments) said[_match_key(segment.text)] = &segment;
  const auto rebuild = [&](const std::vector<std::string>& lines) {
    std::vector<Note> notes;
    notes.reserve(lines.size());
    for (const std::string& line : lines) {
      const auto it = said.find(_match_key(line));
      Note note{line};
      if (it != said.end()) {
        note.at = it->second->start;
        note.side = it->second->side;
      }
      notes.push_back(std::move(note));
    }
    return notes;
  };
  Notes notes;
  notes.summary = meeting->summary;
  notes.decisions = rebuild(meeting->decisions);
  notes.actions = rebuild(meeting->actions);
  notes.backend = meeting->notes_backend.empty() ? std::string("extractive") : meeting->notes_backend;
  return notes;
}

fs::path Meetings::export_markdown(std::int64_t meeting_id, const fs::path& destination, bool include_transcript) {
  const std::optional<Meeting> meeting = store.meeting(meeting_id);
  if (!meeting) throw InvalidArgumentError("No such meeting.");
  const Notes notes = notes_for(meeting_id);
  const std::string document = include_transcript ? full_markdown(*meeting, notes, store.segments(meeting_id))
                                                   : notes_markdown(*meeting, notes);
  if (!destination.parent_path().empty()) fs::create_directories(destination.parent_path());
  replace_file(destination, document);  // through a link, the file it points at is what gets replaced
  return destination;
}

fs::path Meetings::_recording_path(double started_at) const {
  // A second recording in the same second (or an hour repeated when clocks go back) gets a counter instead of
  // reusing an earlier meeting's file.
  for (int attempt = 0;; ++attempt) {
    fs::path candidate = locations.recordings_dir / _recording_name(started_at, attempt);
    if (!path_exists(candidate)) return candidate;
  }
}

std::vector<Segment> Meetings::live_lines(std::int64_t meeting_id) const {
  std::lock_guard guard(_live_lock);
  if (!_live || _live_id != meeting_id) return {};
  return _live->lines();
}

void Meetings::set_live_listener(LiveListener listener) {
  std::lock_guard guard(_listener_lock);
  _live_listener = std::move(listener);
}

Meeting Meetings::start_recording(const std::string& title) {
  const std::optional<Device> device = chosen_device();
  const double started_at = _now();
  std::string name = unicode::strip(title);
  if (name.empty()) name = default_title(started_at);
  const fs::path path = _recording_path(started_at);
  const std::string device_name = device ? device->name : std::string();
  const bool both_sides = device.has_value() && device->captures_system_audio();

  // The recorder creates the file new and may take the next free name, so the row gets the name it used.
  RecordingHandle handle;
  try {
    handle = device ? recorder.start(path, *device) : recorder.start(path);
  } catch (const RecorderError& e) {
    std::error_code ignored;
    if (!e.file.empty()) fs::remove(e.file, ignored);  // the empty file of a start that failed
    throw;
  }
  std::int64_t id = 0;
  try {
    id = store.create_meeting(name, started_at, handle.path, device_name, both_sides);
  } catch (...) {
    recorder.stop();
    std::error_code ignored;
    fs::remove(handle.path, ignored);
    throw;
  }
  _active_id = id;
  log("[Record] started " + std::to_string(id) + " on " + (device ? device_name : std::string("default")));
  const std::shared_ptr<const Settings> settings = config();
  if (settings->auto_transcribe) {
    // A long recording is transcribed as it grows, so that its notes follow Stop within seconds.
    // Lines are shown from the start; the model is loaded now (or once a download in progress ends), so Stop
    // does not wait for it. A speech engine plugged in through the hooks is there from the start.
    std::unique_ptr<RecordingTranscript> live = _transcriber_for(settings->model_size)->follow(
        handle.path, settings->vocabulary,
        [this, id](const Segment& line) {
          std::lock_guard guard(_listener_lock);
          if (_live_listener) _live_listener(id, line);
        },
        _hooks.load_speech ? std::function<bool()>() : std::function<bool()>([this] { return model_ready(); }));
    std::lock_guard guard(_live_lock);
    _live = std::move(live);
    _live_id = id;
  }
  if (std::optional<Meeting> stored = store.meeting(id)) return *stored;
  Meeting fallback;  // deleted by another process in the meantime
  fallback.id = id;
  fallback.title = name;
  fallback.started_at = started_at;
  fallback.audio_path = handle.path.string();
  fallback.device_name = device_name;
  fallback.both_sides = both_sides;
  fallback.state = MeetingState::recording;
  return fallback;
}

std::optional<Meeting> Meetings::stop_recording() {
  const std::optional<RecordingHandle> handle = recorder.stop();
  const std::optional<std::int64_t> active = std::exchange(_active_id, std::nullopt);
  if (!active) return std::nullopt;
  const double duration = handle ? wav_duration(handle->path) : 0.0;
  store.finish_recording(*active, duration);
  log("[Record] stopped " + std::to_string(*active) + " at " + format_clock(duration));
  return store.meeting(*active);
}

Meetings::Recovery Meetings::recover_interrupted() {
  Recovery result;
  for (const Meeting& meeting : store.meetings_in_state(MeetingState::recording)) {
    if (meeting.id == _active_id) continue;
    const std::string id = std::to_string(meeting.id);
    std::string problem;
    try {
      if (!path_exists(meeting.audio_path)) {
        problem = "the recording is missing: " + meeting.audio_path;
      } else {
        repair_wav_sizes(meeting.audio_path);
      }
    } catch (const std::exception& e) {
      problem = e.what();
    }
    if (problem.empty()) {
      // The same ending stop_recording gives a recording, with the duration the repaired header states.
      const double duration = wav_duration(meeting.audio_path);
      store.finish_recording(meeting.id, duration);
      log("[Record] recovered " + id + " at " + format_clock(duration));
    } else {
      store.set_state(meeting.id, MeetingState::failed);
      log("[Record] could not recover " + id + ": " + problem);
    }
    std::optional<Meeting> after = store.meeting(meeting.id);
    (problem.empty() ? result.recovered : result.failed).push_back(after ? std::move(*after) : meeting);
  }
  return result;
}

Meeting Meetings::import_recording(const fs::path& source, const std::function<void(double)>& progress,
                                   const std::atomic<bool>* cancel) {
  // Decoded under a hidden name first: the file's name follows the start time, which only the decoding reveals.
  std::random_device random;
  fs::path staging;
  do staging = locations.recordings_dir / (".import-" + std::to_string(random()) + ".wav");
  while (path_exists(staging));
  struct stat info {};
  const bool have_mtime = ::stat(source.c_str(), &info) == 0;
  const ImportedAudio audio = import_audio(source, staging, progress, cancel);
  const double started_at = audio.created_at ? *audio.created_at
                            : have_mtime     ? static_cast<double>(info.st_mtim.tv_sec) + info.st_mtim.tv_nsec / 1e9
                                             : _now();
  // The name is claimed with link(), which never replaces a file, so a recording started meanwhile keeps its own.
  fs::path path;
  for (int attempt = 0;; ++attempt) {
    path = locations.recordings_dir / _recording_name(started_at, attempt);
    if (::link(staging.c_str(), path.c_str()) == 0) break;
    if (errno == EEXIST) continue;
    const int saved = errno;
    std::error_code ignored;
    fs::remove(staging, ignored);
    throw ImportError("The imported recording cannot be written: " + std::generic_category().message(saved));
  }
  std::error_code ignored;
  fs::remove(staging, ignored);

  const std::u8string stem = source.stem().u8string();
  std::string title = unicode::strip(std::string(stem.begin(), stem.end()));
  if (title.empty()) title = default_title(started_at);
  std::optional<std::int64_t> id;
  try {
    id = store.create_meeting(title, started_at, path);
    store.finish_recording(*id, audio.duration);
  } catch (...) {
    // Neither a row nor a file stays behind.
    if (id) {
      try {
        store.delete_meeting(*id, false);
      } catch (...) {
      }
    }
    fs::remove(path, ignored);
    throw;
  }
  log("[Import] " + std::to_string(*id) + " from " + source.filename().string() + " at " +
      format_clock(audio.duration));
  if (std::optional<Meeting> stored = store.meeting(*id)) return *stored;
  Meeting fallback;  // deleted by another process in the meantime
  fallback.id = *id;
  fallback.title = title;
  fallback.started_at = started_at;
  fallback.duration = audio.duration;
  fallback.audio_path = path.string();
  fallback.state = MeetingState::recorded;
  return fallback;
}

std::shared_ptr<Transcriber> Meetings::_current_transcriber() const {
  std::lock_guard lock(_transcriber_lock);
  return _transcriber;
}

std::shared_ptr<Transcriber> Meetings::_transcriber_for(const std::string& size) {
  std::lock_guard lock(_transcriber_lock);
  if (!_transcriber) {
    _transcriber = _hooks.load_speech ? std::make_shared<Transcriber>(locations.models_dir, size, _hooks.load_speech)
                                      : std::make_shared<Transcriber>(locations.models_dir, size);
  }
  return _transcriber;
}

std::vector<Segment> Meetings::transcribe(std::int64_t meeting_id, const ProgressFn& progress) {
  const std::optional<Meeting> meeting = store.meeting(meeting_id);
  if (!meeting) return {};
  if (!path_exists(meeting->audio_path)) {
    store.set_state(meeting_id, MeetingState::failed);
    throw NotFoundError("The recording is missing: " + meeting->audio_path);
  }
  const std::shared_ptr<const Settings> settings = config();
  // Our own reference: update_config may empty the slot while this job runs.
  const std::shared_ptr<Transcriber> transcriber = _transcriber_for(settings->model_size);
  std::shared_ptr<RecordingTranscript> live;
  {
    // Left in place, so its lines are still shown until the transcript replaces them.
    std::lock_guard guard(_live_lock);
    if (_live && _live->audio() == fs::path(meeting->audio_path)) live = _live;
  }
  // However this call ends, the lines shown while recording go with it: the saved transcript replaces them, and a
  // failed transcription keeps none.
  struct DropLive {
    Meetings& engine;
    const std::shared_ptr<RecordingTranscript>& live;
    ~DropLive() {
      if (!live) return;
      std::lock_guard guard(engine._live_lock);
      if (engine._live == live) engine._live.reset();
    }
  } const drop_live{*this, live};
  store.set_state(meeting_id, MeetingState::transcribing);
  std::vector<Segment> segments;
  try {
    std::optional<std::vector<Segment>> followed;
    if (live && live->following() && live->transcriber() == transcriber)
      followed = transcriber->finish(*live, meeting->duration, progress);
    segments = followed ? std::move(*followed)
                        : transcriber->transcribe(meeting->audio_path, meeting->duration, progress,
                                                  settings->vocabulary);
  } catch (const std::exception& e) {
    store.set_state(meeting_id, MeetingState::failed);
    log("[Transcribe] " + std::to_string(meeting_id) + " failed: " + e.what());
    throw;
  } catch (...) {
    store.set_state(meeting_id, MeetingState::failed);
    log("[Transcribe] " + std::to_string(meeting_id) + " failed: unknown error");
    throw;
  }
  try {
    store.replace_segments(meeting_id, segments);
    store.set_state(meeting_id, MeetingState::transcribed);
  } catch (...) {
    // A transcript that could not be saved must not leave the meeting looking busy.
    try {
      store.set_state(meeting_id, MeetingState::failed);
    } catch (...) {
    }
    throw;
  }
  return segments;
}

Notes Meetings::make_notes(std::int64_t meeting_id) {
  const std::vector<Segment> segments = store.segments(meeting_id);
  if (segments.empty()) throw InvalidArgumentError("This meeting has no transcript yet.");
  auto [backend, label] = pick_answer_backend(*config());
  Notes notes = backend ? generated_notes(segments, backend.get(), label) : extract_notes(segments);
  store.save_notes(meeting_id, notes.summary, texts(notes.decisions), texts(notes.actions), notes.backend);
  return notes;
}

Notes Meetings::process(std::int64_t meeting_id, const ProgressFn& progress) {
  transcribe(meeting_id, progress);
  return make_notes(meeting_id);
}

void Meetings::cancel() {
  if (const std::shared_ptr<Transcriber> transcriber = _current_transcriber()) transcriber->cancel();
}

}  // namespace qvlf
