#!/usr/bin/env bash
# Fails when a source file includes from a layer above its own. Dependencies
# point down: platform/ uses nothing above it; core/ uses platform/;
# audio_library/ uses core/ and platform/; ui/ uses all of them; the watchdog
# uses platform/os/ alone. A test follows the rule of the layer it tests and
# may use tests/support/ and the test headers of its own layer.
#
# core/, the watchdog and the platform below the screen and image libraries
# run without a window: they include no Qt GUI header either. The guard
# program's main (watchdog/main/) alone shows error boxes.
#
# The build enforces the layers through each library's include root; this
# check names the offending line and runs in a moment, before the long build.
set -euo pipefail
cd "$(dirname "$0")/.."

find platform core audio_library ui watchdog app tests bench -type f \
    \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.cc' -o -name '*.c' \) \
    -print 2>/dev/null | sort | awk '
# The folders (paths from the top) that a file may include from.
function allowed_folders(file) {
  if (file ~ /^(tests\/)?platform\//) return "platform"
  if (file ~ /^(tests\/)?core\//) return "platform core"
  if (file ~ /^(tests\/)?audio_library\//) return "platform core audio_library"
  if (file ~ /^((tests\/)?ui|app)\//) return "platform core audio_library ui app"
  if (file ~ /^(tests\/)?watchdog\//) return "platform/os watchdog"
  if (file ~ /^tests\/(support|support_main)\//) return "platform tests/support"
  if (file ~ /^(tests\/helpers|bench)\//) return "platform core tests/support"
  return ""
}

# Test headers a test may use besides its layer: tests/support and those of
# the layer it tests (tests/platform/<library> or tests/<layer>).
function test_folders(file,   parts, n) {
  if (file !~ /^tests\// || file ~ /^tests\/(support|support_main|helpers)\//) return ""
  n = split(file, parts, "/")
  if (parts[2] == "platform" && n > 3) return "tests/support tests/platform/" parts[3]
  return "tests/support tests/" parts[2]
}

function may_use_qt_gui(file) {
  if (file ~ /^watchdog\/main\//) return 1
  if (file ~ /^(tests\/)?(core|watchdog)\//) return 0
  if (file ~ /^(tests\/)?platform\/screen\//) return 1
  if (file ~ /^platform\/image\/.*\.cpp$/) return 1
  if (file ~ /^(tests\/)?platform\//) return 0
  return 1
}

function is_project_path(path) {
  return path ~ /^(platform|core|audio_library|ui|watchdog|app|tests|bench)\//
}

# The path with "." and ".." folded away; "" when it climbs above the top.
function normalise(path,   parts, n, i, out, depth, kept) {
  n = split(path, parts, "/")
  depth = 0
  for (i = 1; i <= n; i++) {
    if (parts[i] == "" || parts[i] == ".") continue
    if (parts[i] == "..") {
      if (depth == 0) return ""
      depth--
      continue
    }
    kept[++depth] = parts[i]
  }
  out = ""
  for (i = 1; i <= depth; i++) out = out (i > 1 ? "/" : "") kept[i]
  return out
}

function exists(path) { return (system("test -e \"" path "\"") == 0) }

# The path from the top that an include names: beside the including file when
# such a file exists there, else from the top.
function resolve(file, target,   folder, beside) {
  folder = file
  sub(/\/[^\/]*$/, "", folder)
  beside = normalise(folder "/" target)
  if (!is_project_path(target) && beside != "" && exists(beside)) return beside
  return normalise(target)
}

function report(file, number, message) {
  print file ":" number ": " message > "/dev/stderr"
  violations++
}

function check_include(file, number, line,   quoted, target, path, folders, n, i) {
  quoted = line ~ /^[ \t]*#[ \t]*include[ \t]*"/
  target = line
  sub(/^[ \t]*#[ \t]*include[ \t]*[<"]/, "", target)
  sub(/[>"].*$/, "", target)
  if (target ~ /^Qt(Gui|Widgets|Svg|SvgWidgets|OpenGL|OpenGLWidgets|PrintSupport)\//) {
    if (!may_use_qt_gui(file)) report(file, number, "includes " target ": this layer runs without Qt GUI")
    return
  }
  path = quoted ? resolve(file, target) : normalise(target)
  if (!is_project_path(path)) return
  n = split(allowed " " extra, folders, " ")
  for (i = 1; i <= n; i++) {
    if (folders[i] != "" && index(path, folders[i] "/") == 1) return
  }
  report(file, number, "includes " path ", which lies outside what it may use (" allowed (extra == "" ? "" : " " extra) ")")
}

# One file name a line on the input.
{
  file = $0
  allowed = allowed_folders(file)
  if (allowed == "") next
  extra = test_folders(file)
  number = 0
  while ((getline line < file) > 0) {
    number++
    if (line ~ /^[ \t]*#[ \t]*include[ \t]*[<"]/) check_include(file, number, line)
  }
  close(file)
}

END {
  if (violations > 0) {
    print "check-layers: " violations " include(s) against the layer order" > "/dev/stderr"
    exit 1
  }
  print "check-layers: every include points down"
}
'
