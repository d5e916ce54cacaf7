#pragma once
// The one engine both front ends drive: the library, the recorder, the transcriber and the note makers behind a
// single object. Knows nothing of windows or of the product's name.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/locations.h"
#include "base/settings.h"
#include "core/audio/devices.h"
#include "core/speech/recording_transcript.h"
#include "core/speech/models.h"
#include "core/notes/notes.h"
#include "core/audio/record.h"
#include "core/library/store.h"
#include "core/speech/transcribe.h"

namespace qvlf {

// What the engine reaches outside the library. Every member left empty means the real thing; tests plug in fakes.
struct MeetingsHooks {
  std::shared_ptr<AudioSource> audio;                    // empty: the system's audio
  std::function<std::vector<Device>()> list_inputs;      // asked afresh each time; empty: an InputWatch's list
  std::function<double()> now;                           // wall clock, seconds since the epoch; empty: the system's
  SpeechLoader load_speech;                              // empty: the Whisper runtime
};

// The input a recording would use now and the line shown about it under the Record button.
struct InputChoice {
  std::optional<Device> device;  // absent when there is no input at all
  std::string warning;           // capture_warning(device)

  friend bool operator==(const InputChoice&, const InputChoice&) = default;
};

// What the agent server reports about the library and the recording set-up.
struct MeetingsStatus {
  std::int64_t meetings = 0;
  double seconds = 0;      // every recording's length added up
  std::string device;      // the chosen input's name; empty when none is found
  bool both_sides = false; // the chosen input hears the computer's own sound too
  std::string model;       // the speech model size the settings name
  bool model_ready = false;

  bool operator==(const MeetingsStatus&) const = default;
};

// Thread: the window's main thread makes every call except download_model, transcribe, make_notes and process,
// which its one worker runs. The settings and the transcriber slot are the only state both threads touch.
class Meetings {
 public:
  // Creates the home folders and opens the library; throws when either fails. `settings` is copied.
  explicit Meetings(const Locations& locations, const Settings& settings = {}, MeetingsHooks hooks = {});
  ~Meetings();
  Meetings(const Meetings&) = delete;
  Meetings& operator=(const Meetings&) = delete;

  // Stops a running recording (its row is left as it is) and closes the library. Nothing is called after it.
  void close();

  // Replaces the settings as a whole; a changed model_size drops the loaded transcriber.
  void update_config(const Settings& settings);
  // The settings as they stand now; a snapshot that later updates never change.
  std::shared_ptr<const Settings> config() const;

  // Inputs and models. Never fail. The inputs are watched from the first call on (or from set_input_listener):
  // the first call waits for the sound server's first answer, later ones read the list the watch keeps.
  std::vector<Device> devices() const;
  std::optional<Device> chosen_device() const;
  std::string capture_warning() const;
  // Told when the input a recording would use, or its warning, changes: as the sound server's inputs change (on
  // the watch's thread) or as settings naming another input arrive (on the thread of update_config). Setting a
  // listener starts the watch. Replacing or clearing the listener waits for a call in progress, so once
  // set_input_listener({}) has returned the old listener is never called again. Any thread.
  using InputListener = std::function<void(const InputChoice&)>;
  void set_input_listener(InputListener listener);
  bool recording() const { return recorder.recording(); }
  std::optional<std::int64_t> active_meeting_id() const { return _active_id; }
  // The configured model and the voice-activity weights are on disk.
  bool model_ready() const;
  // Blocking fetch of the configured model, proved whole by the transcriber's own load, which it keeps: the
  // transcription that follows does not load the model again. `progress` hears the fetch, `loading` the load's
  // report. False on failure (a model that does not load included), MissingWeightsError when the voice-activity
  // weights are missing or damaged. Off the main thread only.
  bool download_model(const std::function<void(const DownloadProgress&)>& progress = {},
                      const ProgressFn& loading = {});

  // The library.
  std::vector<Meeting> meetings(std::int64_t limit = 200);
  // Store::meetings_page: the library a page at a time, newest first.
  std::vector<Meeting> meetings_page(std::optional<MeetingKey> after, std::int64_t limit);
  std::optional<Meeting> meeting(std::int64_t meeting_id);
  std::vector<Segment> segments(std::int64_t meeting_id);
  std::vector<SearchHit> search(const std::string& query, std::int64_t limit = 50);
  MeetingsStatus status();
  void rename(std::int64_t meeting_id, const std::string& title);
  void delete_meeting(std::int64_t meeting_id);  // removes the recording file too

  // The saved notes with each line's time looked up again in the transcript; empty notes for an unknown id.
  Notes notes_for(std::int64_t meeting_id);
  // Writes the Markdown document (notes, and the transcript unless excluded) and returns the path written.
  // InvalidArgumentError "No such meeting."; file-system errors reach the caller. An existing file is replaced
  // only once the new one is complete.
  std::filesystem::path export_markdown(std::int64_t meeting_id, const std::filesystem::path& destination,
                                        bool include_transcript = true);

  // Lines decoded while a meeting records (automatic transcription on), called on the transcription job's thread
  // with the meeting and the line. The transcript saved after Stop replaces them (it holds the same lines, unless
  // the job failed and the file was transcribed instead, or the recording passed ten minutes and is transcribed
  // greedily). Replacing or clearing the listener waits for a call in progress, so once
  // set_live_listener({}) has returned the old listener is never called again. Any thread.
  using LiveListener = std::function<void(std::int64_t meeting_id, const Segment& line)>;
  void set_live_listener(LiveListener listener);
  // The lines shown so far while `meeting_id` records, and after Stop until its transcript is saved (or its
  // transcription fails); empty for any other meeting. A line the listener was given is here by then. Any thread.
  std::vector<Segment> live_lines(std::int64_t meeting_id) const;

  // Recording. start_recording throws RecorderError (and leaves no row behind on any failure).
  Meeting start_recording(const std::string& title = "");
  std::optional<Meeting> stop_recording();

  // Processing, on the worker. transcribe: NotFoundError "The recording is missing: {path}" or the
  // transcriber's error, with the meeting left "failed". make_notes: InvalidArgumentError
  // "This meeting has no transcript yet.".
  std::vector<Segment> transcribe(std::int64_t meeting_id, const ProgressFn& progress = {});
  Notes make_notes(std::int64_t meeting_id);
  Notes process(std::int64_t meeting_id, const ProgressFn& progress = {});
  // Asks the held transcriber to stop after its current segment; no effect when none is held.
  void cancel();

  // Meetings a crashed or killed process left in state "recording". Each one whose file still holds a WAV is
  // finished with the duration read back from the file and becomes "recorded" (logged "[Record] recovered {id}
  // at {clock}"); one whose file is gone or unreadable becomes "failed". Only the window calls this, at start,
  // while it holds the single-instance lock and before any recording; agent mode only reads.
  struct Recovery {
    std::vector<Meeting> recovered;  // now "recorded"
    std::vector<Meeting> failed;     // now "failed"
  };
  Recovery recover_interrupted();

  // Imports an audio or video file made elsewhere as a new meeting in state "recorded": decoded into a WAV of
  // our own in the recordings folder, titled with the file's name without its extension, started at the
  // container's creation time or else the file's modification time. On the worker. Throws ImportError or
  // ImportCancelled (and the library's own errors when the row cannot be added); on any failure no row and no
  // file remain.
  Meeting import_recording(const std::filesystem::path& source, const std::function<void(double)>& progress = {},
                           const std::atomic<bool>* cancel = nullptr);

  // The transcriber the engine holds now (empty before the first transcription and after a model change).
  std::shared_ptr<Transcriber> _current_transcriber() const;

  // Fixed after construction
  const Locations locations;
  Store store;
  Recorder recorder;

 private:
  std::string _model_size() const;
  std::shared_ptr<Transcriber> _transcriber_for(const std::string& size);
  std::filesystem::path _recording_path(double started_at) const;
  double _now() const;
  InputWatch& _input_watch() const;  // started at the first call
  // Tells the listener when the choice changed; `inputs` is the watch's new list, or null to read the current one.
  void _tell_input(const std::vector<Device>* inputs);

  // Fixed after construction
  const MeetingsHooks _hooks;

  // Swapped whole under _config_lock; readers keep the snapshot they took.
  mutable std::mutex _config_lock;
  std::shared_ptr<const Settings> _config;

  // Guarded by _transcriber_lock; a running job holds its own reference, so dropping it here never frees it
  // under that job.
  mutable std::mutex _transcriber_lock;
  std::shared_ptr<Transcriber> _transcriber;

  // Main thread only
  std::optional<std::int64_t> _active_id;

  // Held while the listener runs. Before the job below, which calls it until it is joined.
  std::mutex _listener_lock;
  LiveListener _live_listener;

  // The job following the recording being made (automatic transcription on), taken by its transcription.
  mutable std::mutex _live_lock;
  // The recording followed now, or the one whose transcription is finishing it; shared with that job, so a new
  // recording can start meanwhile.
  std::shared_ptr<RecordingTranscript> _live;
  std::int64_t _live_id = 0;  // the meeting _live follows

  // Held while the input listener runs, and guarding what it was told last.
  std::mutex _input_listener_lock;
  InputListener _input_listener;
  std::optional<InputChoice> _told_input;

  // The watched inputs when no hook lists them. Last: its thread calls the listener until it is joined.
  mutable std::mutex _watch_lock;
  mutable std::unique_ptr<InputWatch> _watch;  // guarded by _watch_lock
};

// "Tuesday meeting, 2:05 PM" for a wall-clock time, in local time with English names.
std::string default_title(double started_at);

// A line's key for finding its time in the transcript: stripped, lower-cased, first 60 code points.
std::string _match_key(std::string_view text);

// "2025-03-04 14-05-09.wav" for a local start time; attempt n > 0 gives "2025-03-04 14-05-09 (n+1).wav", so
// recordings started in the same second keep files of their own.
std::string _recording_name(double started_at, int attempt = 0);

}  // namespace qvlf
