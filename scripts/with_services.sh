#!/usr/bin/env bash
# Runs a command with the services the tests talk to: a private D-Bus session with an unlocked gnome-keyring
# (the Secret Service), and a PulseAudio server with a null sink whose monitor can be recorded.
# Usage: scripts/with_services.sh COMMAND [ARG ...]
set -euo pipefail

if [ -z "${QVLF_SERVICES_INNER:-}" ]; then
  export QVLF_SERVICES_INNER=1
  exec dbus-run-session -- "$0" "$@"
fi

state="$(mktemp -d /tmp/qvlf-services-XXXXXX)"
export XDG_DATA_HOME="$state/data" XDG_RUNTIME_DIR="$state/run" HOME_FOR_KEYRING="$state/home"
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" "$HOME_FOR_KEYRING"
chmod 700 "$XDG_RUNTIME_DIR"

# The Secret Service, unlocked with a throw-away password.
eval "$(printf 'qvlf-test' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
export GNOME_KEYRING_CONTROL 2>/dev/null || true

# PulseAudio with the speakers and a microphone of its own:
# - the speakers are a stereo null sink, the default output; its monitor carries the computer's sound;
# - the microphone is a source (not a monitor) that hears the speakers' left channel only, the default input.
# So a stereo sound with one thing on the left and another on the right minus the left reaches the microphone
# as the first and the computer's sound (left and right mixed to mono) as half the second: one per side.
export PULSE_RUNTIME_PATH="$XDG_RUNTIME_DIR/pulse"
pulseaudio --daemonize=yes --exit-idle-time=-1 --disallow-exit >/dev/null 2>&1 || true
for _ in $(seq 50); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
if pactl info >/dev/null 2>&1; then
  pactl load-module module-null-sink sink_name=qvlf_null sink_properties=device.description=QvlfNull >/dev/null
  pactl set-default-sink qvlf_null
  pactl load-module module-remap-source source_name=qvlf_mic master=qvlf_null.monitor \
    master_channel_map=front-left channel_map=mono source_properties=device.description=QvlfMicrophone >/dev/null
  pactl set-default-source qvlf_mic
  export QVLF_PULSE_SINK=qvlf_null QVLF_PULSE_MIC=qvlf_mic
else
  echo "with_services: PulseAudio did not start; audio tests will skip" >&2
fi

# A laptop in a room, on a PulseAudio server of its own (so the main server's device list stays as it is):
# - the speakers are a null sink, the default output; what plays there is the far side of a call;
# - the room is a second null sink: whatever is said in the room is played into it;
# - the microphone is the room's monitor remapped as a source, the default input.
# Tests add the echo path themselves, a loopback from the speakers' monitor into the room at the latency and level
# they need (tests/support/laptop_room.h), so the microphone hears the room and the speakers' sound late and weaker.
# Without the session bus (where the main server holds PulseAudio's name) and with state of its own.
room_runtime="$XDG_RUNTIME_DIR/pulse-room"
mkdir -p "$room_runtime" "$state/pulse-room-state"
env -u DBUS_SESSION_BUS_ADDRESS PULSE_RUNTIME_PATH="$room_runtime" PULSE_STATE_PATH="$state/pulse-room-state" \
  pulseaudio --daemonize=yes --exit-idle-time=-1 --disallow-exit >/dev/null 2>&1 || true
room_server="unix:$room_runtime/native"
for _ in $(seq 50); do pactl --server="$room_server" info >/dev/null 2>&1 && break; sleep 0.1; done
if pactl --server="$room_server" info >/dev/null 2>&1; then
  pactl --server="$room_server" load-module module-null-sink sink_name=qvlf_room_speakers \
    sink_properties=device.description=QvlfRoomSpeakers >/dev/null
  pactl --server="$room_server" set-default-sink qvlf_room_speakers
  pactl --server="$room_server" load-module module-null-sink sink_name=qvlf_room \
    sink_properties=device.description=QvlfRoom >/dev/null
  pactl --server="$room_server" load-module module-remap-source source_name=qvlf_room_mic master=qvlf_room.monitor \
    master_channel_map=front-left channel_map=mono source_properties=device.description=QvlfRoomMicrophone >/dev/null
  pactl --server="$room_server" set-default-source qvlf_room_mic
  export QVLF_ROOM_SERVER="$room_server" QVLF_ROOM_SPEAKERS=qvlf_room_speakers QVLF_ROOM_SINK=qvlf_room \
    QVLF_ROOM_MIC=qvlf_room_mic
else
  echo "with_services: the laptop room's PulseAudio did not start; echo tests will skip" >&2
fi

cleanup() {
  PULSE_RUNTIME_PATH="$room_runtime" pulseaudio --kill >/dev/null 2>&1 || true
  pulseaudio --kill >/dev/null 2>&1 || true
  # Both gone before their folders are removed.
  for _ in $(seq 50); do
    PULSE_RUNTIME_PATH="$room_runtime" pulseaudio --check 2>/dev/null || pulseaudio --check 2>/dev/null || break
    sleep 0.1
  done
  rm -rf "$state"
}
trap cleanup EXIT
set +e
"$@"
status=$?
exit $status
