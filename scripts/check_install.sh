#!/usr/bin/env bash
# Installs a finished build into a throw-away prefix and checks what a desktop and a user get from it: the tree,
# the desktop entry and the metainfo through their validators, and the installed programs starting from the
# installed data alone (the brand profile they present, the voice-activity weights they load, the window they open).
# With --package it checks the Debian package the same way: built with cpack, its control data read, its files
# unpacked into a folder and run from there.
# Usage: scripts/check_install.sh [--package] [BUILD_DIR, default build]
# Needs desktop-file-utils and appstream; the window check needs Xvfb and xdotool, the transcription check the
# test model in shared/tiny-en-model. Run it under scripts/with_services.sh for a sound server and a keyring.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
package=0
if [ "${1:-}" = "--package" ]; then package=1; shift; fi
build="$(cd "${1:-$here/build}" && pwd)"
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
app_id=app.quiverleaf.meetingnotes

work="$(mktemp -d /tmp/qvlf-install-XXXXXX)"
cleanup() { rm -rf "$work"; }
trap cleanup EXIT
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

# The tree under `root` (a prefix: bin/, share/).
check_tree() {
  local root="$1" missing=0
  local files=(
    bin/quiverleaf-meeting-notes
    bin/quiverleaf-transcribe
    share/quiverleaf-meeting-notes/brand/quiverleaf.json
    share/quiverleaf-meeting-notes/vad/silero_vad.onnx
    "share/applications/$app_id.desktop"
    "share/metainfo/$app_id.metainfo.xml"
    "share/icons/hicolor/scalable/apps/$app_id.svg"
  )
  for size in 16 22 24 32 48 64 128 256 512; do files+=("share/icons/hicolor/${size}x${size}/apps/$app_id.png"); done
  for f in "${files[@]}"; do
    [ -f "$root/$f" ] || { fail "$f is not installed"; missing=1; }
  done
  for f in bin/quiverleaf-meeting-notes bin/quiverleaf-transcribe; do
    [ -x "$root/$f" ] || fail "$f is not executable"
  done
  # Each PNG is drawn at the size its folder names (width and height from the IHDR chunk).
  for png in "$root"/share/icons/hicolor/*x*/apps/"$app_id.png"; do
    [ -f "$png" ] || continue
    local want got
    want="$(basename "$(dirname "$(dirname "$png")")")"
    got="$(python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(24); assert d[:8]==b"\x89PNG\r\n\x1a\n"; print("%dx%d" % struct.unpack(">II", d[16:24]))' "$png")" || got="not a PNG"
    [ "$got" = "$want" ] || fail "$png is $got, not $want"
  done
  # Only the brand profiles go into the data folder; the desktop files have their own places.
  [ ! -e "$root/share/quiverleaf-meeting-notes/brand/linux" ] || fail "the desktop sources were installed as a brand"
  [ "$missing" = 0 ] && pass "the tree under $root"
  desktop-file-validate "$root/share/applications/$app_id.desktop" && pass "desktop-file-validate" ||
    fail "desktop-file-validate"
  appstreamcli validate --no-net --pedantic "$root/share/metainfo/$app_id.metainfo.xml" >/dev/null &&
    pass "appstreamcli validate" || fail "appstreamcli validate"
  grep -q "<release version=\"$version\"" "$root/share/metainfo/$app_id.metainfo.xml" ||
    fail "the metainfo has no release $version"
}

# Starts `program` on an X server of its own and waits for a visible window titled `title`. Xvfb picks a free
# display itself and names it once it accepts clients (-displayfd), so parallel runs never share one.
check_window() {
  local program="$1" title="$2" home="$3" display="" pid xvfb
  Xvfb -displayfd 5 -screen 0 1280x900x24 -nolisten tcp 5>"$work/display" 2>"$work/xvfb.log" &
  xvfb=$!
  for _ in $(seq 300); do
    display="$(cat "$work/display" 2>/dev/null)"
    [ -n "$display" ] && break
    sleep 0.1
  done
  if [ -z "$display" ]; then echo "Xvfb did not start: $(cat "$work/xvfb.log")"; kill "$xvfb"; return 1; fi
  local found=1
  (unset QT_QPA_PLATFORM; DISPLAY=":$display" HOME="$home" QVLF_BRAND=installcheck exec "$program") & pid=$!
  for _ in $(seq 600); do
    if DISPLAY=":$display" xdotool search --onlyvisible --name "^$title\$" >/dev/null 2>&1; then found=0; break; fi
    kill -0 "$pid" 2>/dev/null || { echo "the program ended"; break; }
    sleep 0.1
  done
  [ "$found" = 0 ] || echo "no window named $title"
  kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
  kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null
  return "$found"
}

# The installed programs, run with a fresh home from `root`.
check_programs() {
  local root="$1" label="$2"
  local program="$root/bin/quiverleaf-meeting-notes" home="$work/home-$label"
  mkdir -p "$home"
  # A brand profile that exists only in the installed tree: whatever shows its name was read from there.
  local brand_dir="$root/share/quiverleaf-meeting-notes/brand"
  printf '{"app_name": "Installed Check %s"}\n' "$label" > "$brand_dir/installcheck.json"

  local got
  got="$("$program" --version)" && [ "$got" = "$version" ] && pass "$label: --version says $got" ||
    fail "$label: --version said '$got', not '$version'"

  local replies
  replies="$(printf '%s\n' \
    '{"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {}}' \
    '{"jsonrpc": "2.0", "id": 2, "method": "tools/list"}' \
    '{"jsonrpc": "2.0", "id": 3, "method": "tools/call", "params": {"name": "meetings_status"}}' |
    HOME="$home" QVLF_BRAND=installcheck "$program" --mcp 2>"$work/mcp.err")" || fail "$label: --mcp exited $?"
  if python3 - "$replies" "Installed Check $label $version" <<'PY'
import json, sys
lines = sys.argv[1].splitlines()
assert len(lines) == 3, lines
replies = [json.loads(line) for line in lines]
assert replies[0]["result"]["serverInfo"]["version"] == sys.argv[2].split()[-1]
assert len(replies[1]["result"]["tools"]) == 5
status = replies[2]["result"]["content"][0]["text"]
assert status.splitlines()[0] == sys.argv[2], status
PY
  then pass "$label: --mcp answers from the installed brand"; else fail "$label: --mcp replies: $replies $(cat "$work/mcp.err")"; fi

  # The installed weights are the ones loaded: with them moved away the same run names the missing file.
  local model="$here/../shared/tiny-en-model"
  if [ -f "$model/model.bin" ]; then
    local transcribe=("$root/bin/quiverleaf-transcribe" "$model" "$model/samples/sample_01.wav" --format srt
                      --threads 1 --models-dir "$home/models")
    if got="$(HF_HUB_OFFLINE=1 "${transcribe[@]}" 2>&1)" && grep -q "forecast" <<<"$got"; then
      pass "$label: quiverleaf-transcribe with the installed voice-activity weights"
    else
      fail "$label: quiverleaf-transcribe: $got"
    fi
    local vad="$root/share/quiverleaf-meeting-notes/vad/silero_vad.onnx"
    mv "$vad" "$vad.away"
    if got="$(HF_HUB_OFFLINE=1 "${transcribe[@]}" 2>&1)"; then
      fail "$label: quiverleaf-transcribe ran without the installed weights, so it found others"
    else
      grep -q "silero_vad.onnx" <<<"$got" && pass "$label: the weights are looked up in the installed tree" ||
        fail "$label: without the weights: $got"
    fi
    mv "$vad.away" "$vad"
  else
    echo "skipped: $label: no test model in shared/tiny-en-model"
  fi

  # The window opens under the installed brand's name: a window mapped on a private X display, found by its title.
  if grep -q "^QVLF_BUILD_UI:BOOL=ON" "$build/CMakeCache.txt"; then
    if command -v Xvfb >/dev/null && command -v xdotool >/dev/null; then
      if check_window "$program" "Installed Check $label" "$home" >"$work/window.log" 2>&1; then
        pass "$label: the window opens"
      else
        fail "$label: the window did not open: $(cat "$work/window.log")"
      fi
    else
      echo "skipped: $label: the window check needs Xvfb and xdotool"
    fi
  fi
  rm -f "$brand_dir/installcheck.json"
}

echo "== cmake --install into a temporary prefix =="
cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" || { cat "$work/install.log" >&2; exit 1; }
check_tree "$work/prefix"
check_programs "$work/prefix" prefix

if [ "$package" = 1 ]; then
  echo "== cpack -G DEB =="
  (cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log") ||
    { cat "$work/cpack.log" >&2; exit 1; }
  deb="$(ls "$work"/package/quiverleaf-meeting-notes_"$version"_*.deb)"
  pass "built $(basename "$deb")"
  depends="$(dpkg-deb --field "$deb" Depends)"
  echo "Depends: $depends"
  for needed in libc6 libstdc++6 libqt6widgets6 libavformat59 libsqlite3-0 libsecret-1-0 pulseaudio gnome-keyring \
                ca-certificates; do
    grep -q "\b$needed\b" <<<"$depends" || fail "the package does not depend on $needed"
  done
  [ "$(dpkg-deb --field "$deb" Package)" = quiverleaf-meeting-notes ] || fail "the package name"
  # Every dependency is a package the archive has.
  if command -v apt-get >/dev/null; then
    apt-get install --simulate --no-install-recommends "$deb" >"$work/simulate.log" 2>&1 &&
      pass "apt-get would install it" || fail "apt-get cannot install it: $(tail -5 "$work/simulate.log")"
  fi
  dpkg-deb --extract "$deb" "$work/unpacked"
  check_tree "$work/unpacked/usr"
  check_programs "$work/unpacked/usr" package
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures install checks failed" >&2
  exit 1
fi
echo "all install checks passed"
