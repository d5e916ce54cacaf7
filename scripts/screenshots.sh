#!/usr/bin/env bash
# Screenshots of the real window under Xvfb, over a prepared library in a throw-away HOME: the main window in light
# and in dark, the transcript view, the player playing a moment, a recording in progress and the settings window.
# Usage: scripts/screenshots.sh [BUILD_DIR] [OUT_DIR]     (defaults: build, screenshots)
# Needs xvfb-run, imagemagick (import), xdotool and python3; runs itself under scripts/with_services.sh so that a
# recording has an input to capture.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
mkdir -p "${2:-$here/screenshots}"
out="$(cd "${2:-$here/screenshots}" && pwd)"
program="$build/src/app/quiverleaf-meeting-notes"

if [ -z "${QVLF_SHOTS_INNER:-}" ]; then
  for tool in xvfb-run import xdotool python3; do
    command -v "$tool" >/dev/null || { echo "screenshots: $tool is missing" >&2; exit 1; }
  done
  export QVLF_SHOTS_INNER=1
  exec xvfb-run -a -s "-screen 0 1280x900x24" "$here/scripts/with_services.sh" "$0" "$build" "$out"
fi

unset QT_QPA_PLATFORM
home="$(mktemp -d /tmp/qvlf-shots-XXXXXX)"
trap 'rm -rf "$home"' EXIT
export HOME="$home"
support="$home/.config/quiverleaf-meeting-notes"

# The program creates its home and library on first start.
"$program" & pid=$!
for _ in $(seq 100); do [ -f "$support/meetings.sqlite3" ] && break; sleep 0.1; done
sleep 1
kill "$pid"; wait "$pid" 2>/dev/null || true

python3 - "$support" <<'PY'
import json, sqlite3, sys, time, os, wave
support = sys.argv[1]
db = sqlite3.connect(os.path.join(support, "meetings.sqlite3"))
now = time.time()
day = 86400
rec = os.path.join(support, "Recordings")

def wav(name, seconds):
    path = os.path.join(rec, name)
    with wave.open(path, "wb") as w:
        w.setnchannels(1); w.setsampwidth(2); w.setframerate(16000)
        w.writeframes(b"\0\0" * int(16000 * seconds))
    return path

def meeting(title, started, duration, state, device="", both=0, summary="", decisions=(), actions=(), segments=(),
            audio=1):
    cur = db.execute(
        "INSERT INTO meetings (title, started_at, duration, audio_path, device_name, both_sides, state, summary,"
        " decisions, actions, notes_backend, created_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)",
        (title, started, duration, wav(f"{int(started)}.wav", audio), device, both, state, summary,
         json.dumps(list(decisions)), json.dumps(list(actions)), "extractive" if summary else "", started))
    mid = cur.lastrowid
    for i, (start, text) in enumerate(segments):
        db.execute('INSERT INTO segments (meeting_id, ordinal, start, "end", text) VALUES (?,?,?,?,?)',
                   (mid, i, start, start + 4, text))

planning = [
    (0, "Okay, let's get started. Thanks everyone for making time for the quarterly planning."),
    (12, "First item is the launch date for the mobile app."),
    (95, "We decided to move the launch to the second week of May."),
    (140, "The beta feedback on onboarding was mixed, so we need another pass on it."),
    (312, "We agreed to drop the tablet layout from this release."),
    (455, "Priya will send the revised budget to finance by Friday."),
    (610, "I'll draft the onboarding copy and share it next week."),
    (902, "Marcus is going to set up the customer interviews before the end of the month."),
    (1450, "We're going with the annual plan as the default on the pricing page."),
    (2700, "Great, that's everything. Thanks all."),
]
meeting("Quarterly planning", now - 2 * 3600, 2834, "transcribed", "MacBook Pro Microphone", 0,
        "The team moved the mobile launch to the second week of May, dropped the tablet layout from this release "
        "and made the annual plan the default on the pricing page.",
        ["We decided to move the launch to the second week of May.",
         "We agreed to drop the tablet layout from this release.",
         "We're going with the annual plan as the default on the pricing page."],
        ["Priya will send the revised budget to finance by Friday.",
         "I'll draft the onboarding copy and share it next week.",
         "Marcus is going to set up the customer interviews before the end of the month."],
        planning, audio=240)  # long enough to be still playing when the player is pictured
meeting("Design review: checkout", now - 5 * 3600, 1312, "transcribing", "BlackHole 2ch", 1)
meeting("Customer call with Acme", now - day, 1925, "failed", "BlackHole 2ch", 1)
meeting("Weekly sync", now - 2 * day, 1804, "transcribed", "MacBook Pro Microphone", 0,
        "A short status round: the API migration is on track and support volume is down.",
        ["We decided to keep the old endpoint until June."], ["I will update the status page tomorrow."],
        [(30, "The API migration is on track."), (210, "We decided to keep the old endpoint until June."),
         (480, "I will update the status page tomorrow.")])
meeting("1:1 with Sam", now - 3 * day, 1500, "recorded", "MacBook Pro Microphone", 0)
db.commit()
PY

window_id() {
  for _ in $(seq 100); do
    id="$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1 || true)"
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.1
  done
  echo "screenshots: no window named $1" >&2
  return 1
}

# Clicks a point of the main window, in its own coordinates.
click() { xdotool mousemove --window "$1" "$2" "$3" click 1; sleep 0.8; }

start() {
  printf '{"appearance": "%s", "auto_transcribe": false}\n' "$1" > "$support/settings.json"
  "$program" & pid=$!
  main="$(window_id "Quiverleaf Meeting Notes")"
  sleep 1.5
}
stop() { kill "$pid"; wait "$pid" 2>/dev/null || true; }

start light
import -window "$main" "$out/main-light.png"
click "$main" 440 104                        # the Transcript segment
import -window "$main" "$out/transcript.png"
click "$main" 342 183                        # the time 1:35: plays from there, the player strip shows
import -window "$main" "$out/player.png"
click "$main" 342 183 >/dev/null; xdotool key --window "$main" space; sleep 0.5   # paused again, quietly
click "$main" 68 662                         # Settings
settings="$(window_id "Quiverleaf Meeting Notes Settings")"
sleep 1
import -window "$settings" "$out/settings.png"
stop

start dark
import -window "$main" "$out/main-dark.png"
click "$main" 150 112                        # Record
sleep 3
import -window "$main" "$out/recording.png"
click "$main" 150 112                        # Stop
stop
echo "screenshots in $out"
