#!/usr/bin/env bash
# cmake --install of the build folder into a temporary prefix that holds an install of the earlier layout
# (the launcher, the sign-in helper and its SDK library all in bin/): the two programs, the SDK library and
# the stand-in patch tool together in lib/ulvenard-launcher/ (the helper finds the library through its
# RPATH, ahead of LD_LIBRARY_PATH), nothing left in bin/ but a relative link to the launcher, the
# application entry that desktop-file-validate accepts, naming that link, and its icon; then the installed
# launcher starts from its entry, as a desktop starts it, on the test display and ends cleanly when its
# window is closed. Two prefixes, each holding a space, a percent sign before a field code's letter and a
# dollar sign, the second an equals sign too, which the entry must escape for the launcher to start at all.
# Arguments: the cmake program and the build folder.
set -euo pipefail
cmake_tool=$1
build=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/install-test-XXXXXX")
launcher_pid=""
cleanup() {
  [ -n "$launcher_pid" ] && kill -KILL "$launcher_pid" 2>/dev/null || true
  # A launcher the entry started before its window was found is no child of this shell: every process
  # that runs a program of the test's prefixes goes, so that no window of it stays for the next test.
  local entry
  for entry in /proc/[0-9]*; do
    case "$(readlink "$entry/exe" 2>/dev/null)" in
    "$work"/*) kill -KILL "${entry#/proc/}" 2>/dev/null || true ;;
    esac
  done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# Installs into the prefix $1 and checks every file, the entry's Exec value against $2 and the launcher
# started from the entry and from the link.
install_and_start() {
  local prefix=$1 exec_value=$2
  # The earlier layout, as its install left it.
  mkdir -p "$prefix/bin"
  for file in ulvenard-launcher ulvenard-friends-auth libulvenard_online_services.so; do
    cp "$build/bin/$file" "$prefix/bin/$file"
  done
  "$cmake_tool" --install "$build" --prefix "$prefix" >"$work/install.log" || fail "cmake --install: $(cat "$work/install.log")"

  programs="$prefix/lib/ulvenard-launcher"
  for file in lib/ulvenard-launcher/ulvenard-launcher lib/ulvenard-launcher/ulvenard-friends-auth \
    lib/ulvenard-launcher/libulvenard_online_services.so lib/ulvenard-launcher/butler \
    share/applications/com.ulvenard.launcher.desktop share/icons/hicolor/256x256/apps/com.ulvenard.launcher.png; do
    [ -f "$prefix/$file" ] || fail "$file is not installed"
  done
  for program in ulvenard-launcher ulvenard-friends-auth butler; do
    [ -x "$programs/$program" ] || fail "$program is not executable"
  done
  # Only the launcher's own name reaches the PATH, as a link that still holds when the prefix moves.
  listing=$(cd "$prefix/bin" && ls -A)
  [ "$listing" = "ulvenard-launcher" ] || fail "bin/ holds more than the launcher's link: $listing"
  [ -L "$prefix/bin/ulvenard-launcher" ] || fail "bin/ulvenard-launcher is not a link"
  [ "$(readlink "$prefix/bin/ulvenard-launcher")" = "../lib/ulvenard-launcher/ulvenard-launcher" ] ||
    fail "bin/ulvenard-launcher links to $(readlink "$prefix/bin/ulvenard-launcher")"
  grep -qxF "$prefix/bin/ulvenard-launcher" "$build/install_manifest.txt" || fail "the link is not in the install manifest"

  entry="$prefix/share/applications/com.ulvenard.launcher.desktop"
  desktop-file-validate "$entry" || fail "desktop-file-validate refused the entry"
  grep -qxF "Exec=$exec_value" "$entry" || fail "the entry does not name the installed launcher: $(cat "$entry")"
  grep -qx "Icon=com.ulvenard.launcher" "$entry" || fail "the entry names another icon"

  # The helper starts from the prefix alone: the loader finds the SDK there (exit 127 if it did not), and
  # the helper refuses the empty settings text with its own code 2.
  dynamic=$(readelf -d "$programs/ulvenard-friends-auth")
  grep -q 'RPATH.*\[\$ORIGIN\]' <<<"$dynamic" || fail "the helper's RPATH is not its own folder"
  ! grep -q 'RUNPATH' <<<"$dynamic" || fail "the helper has a RUNPATH, which LD_LIBRARY_PATH overrides"
  set +e
  # Not through env, which would take a path holding "=" for a variable to set.
  (unset ULVENARD_SDK_SCENARIO; exec "$programs/ulvenard-friends-auth") </dev/null >/dev/null 2>"$work/helper.err"
  code=$?
  set -e
  [ "$code" -eq 2 ] || fail "the installed helper ended with $code: $(cat "$work/helper.err")"

  # The installed launcher on the test display, with per-user folders of its own.
  [ -n "${DISPLAY:-}" ] || fail "no test display"
  rm -rf "$work/home" "$work/runtime"
  mkdir -p "$work/home" "$work/runtime"
  chmod 700 "$work/runtime"
  with_own_folders() {
    HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" XDG_DATA_HOME="$work/home/data" \
      XDG_STATE_HOME="$work/home/state" XDG_CACHE_HOME="$work/home/cache" XDG_RUNTIME_DIR="$work/runtime" "$@"
  }
  with_own_folders gio launch "$entry" >"$work/entry.out" 2>&1 || fail "gio launch refused the entry: $(cat "$work/entry.out")"
  # The entry's launcher is no child of this shell: its window is the one of that name whose process runs
  # the installed program. Other windows of the name may come and go on the display meanwhile.
  local installed candidate
  installed=$(readlink -f "$programs/ulvenard-launcher")
  window=""
  for _ in $(seq 1 900); do
    for candidate in $(xdotool search --onlyvisible --name '^Ulvenard Launcher$' 2>/dev/null); do
      launcher_pid=$(xdotool getwindowpid "$candidate" 2>/dev/null) || continue
      if [ "$(readlink -f "/proc/$launcher_pid/exe" 2>/dev/null)" = "$installed" ]; then
        window=$candidate
        break 2
      fi
    done
    launcher_pid=""
    sleep 0.1
  done
  [ -n "$window" ] || fail "the entry started no launcher window: $(cat "$work/entry.out")"
  xdotool windowactivate --sync "$window" key --clearmodifiers alt+F4
  # Not this shell's child, so it is waited for by its process entry.
  for _ in $(seq 1 300); do
    [ -e "/proc/$launcher_pid" ] || break
    sleep 0.1
  done
  if [ -e "/proc/$launcher_pid" ]; then
    # Which of the two it was: the window never closed, or the process outlived it (and in what state).
    local shown="its window had gone"
    xdotool getwindowname "$window" >/dev/null 2>&1 && shown="its window was still there"
    fail "the launcher the entry started did not end when its window closed: $shown; the process was in state $(awk '{print $3}' "/proc/$launcher_pid/stat" 2>/dev/null), waiting in $(cat "/proc/$launcher_pid/wchan" 2>/dev/null)"
  fi
  launcher_pid=""

  # Through the link, to see how it ends.
  with_own_folders "$prefix/bin/ulvenard-launcher" >"$work/launcher.out" 2>&1 &
  launcher_pid=$!
  window=$(timeout 90 xdotool search --sync --onlyvisible --pid "$launcher_pid" --name '^Ulvenard Launcher$' | head -n 1) ||
    fail "the installed launcher showed no window: $(cat "$work/launcher.out")"
  # Closed as a player closes it: the window manager's close key.
  xdotool windowactivate --sync "$window" key --clearmodifiers alt+F4
  set +e
  wait "$launcher_pid"
  code=$?
  set -e
  launcher_pid=""
  [ "$code" -eq 0 ] || fail "the installed launcher ended with $code: $(cat "$work/launcher.out")"
  echo "Installed into $prefix: the programs and the SDK library beside the launcher, its link, the entry and its icon; the launcher ran."
}

# The dollar sign takes a backslash inside the quotes, that backslash another as the value is a string, and
# the percent sign is doubled; with a percent sign in it the path is env's argument, as GLib would look for
# the program by its escaped name, and sh's where the path also holds "=", which env would take for a
# variable to set.
install_and_start "$work/prefix with space, 100%c and \$HOME" \
  "env \"$work/prefix with space, 100%%c and \\\\\$HOME/bin/ulvenard-launcher\""
install_and_start "$work/prefix with space, 100%c, a=b and \$HOME" \
  "sh -c \"exec \\\\\"\\\\\$0\\\\\"\" \"$work/prefix with space, 100%%c, a=b and \\\\\$HOME/bin/ulvenard-launcher\""
