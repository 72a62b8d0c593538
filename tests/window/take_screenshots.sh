#!/bin/sh
# Takes the README's pictures of the real main window under Xvfb, on a
# machine of its own: the window after start with two mounted images, and
# the window with the popup menu open.
#
#   tests/window/take_screenshots.sh [BUILD_DIR]     (default: build)
#
# Writes docs/window-main.png and docs/window-menu.png. Needs Xvfb, openbox
# and xdotool (scripts/setup.sh installs them) and the built tarnvale,
# tarnvale-machine and window_screen_grab.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
bin=$build/bin
for tool in Xvfb openbox xdotool sfdisk; do
  command -v "$tool" >/dev/null 2>&1 || PATH="$PATH:/sbin:/usr/sbin"
  command -v "$tool" >/dev/null 2>&1 || { echo "take_screenshots: $tool missing" >&2; exit 1; }
done

# A fixed folder, so that the pictures show a readable image path.
demo=$(dirname "$(mktemp -u)")/tarnvale-screenshots
rm -rf "$demo"
mkdir -p "$demo"
pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  TARNVALE_MACHINE=$demo/machine "$bin/tarnvale-machine" stop >/dev/null 2>&1 || true
  rm -rf "$demo"
}
trap cleanup EXIT INT TERM

export TARNVALE_MACHINE=$demo/machine
export TARNVALE_MESSAGEBOX=record:$demo/boxes.txt
mkdir -p "$demo/work" "$demo/images"

# Two images with one partition each, mounted from the command line as a
# user would before opening the window.
for name in system data; do
  truncate -s 8M "$demo/images/$name.img"
  printf 'label: dos\nstart=2048, type=c\n' | sfdisk --no-reread -q "$demo/images/$name.img" >/dev/null
done
win() { printf 'Z:%s' "$1" | tr '/' '\\'; }
(cd "$demo/work" && "$bin/tarnvale" G: "$(win "$demo/images/system.img")")
(cd "$demo/work" && "$bin/tarnvale" K: "$(win "$demo/images/data.img")")
drives=$("$bin/tarnvale-machine" drives)
for letter in G K; do
  if ! printf '%s\n' "$drives" | grep -q "^$letter:.*TarnDisk"; then
    echo "take_screenshots: $letter: was not mounted" >&2
    cat "$demo/boxes.txt" >&2 2>/dev/null || true
    exit 1
  fi
done

# Xvfb picks a free display itself and tells its number.
Xvfb -displayfd 3 -screen 0 1024x640x24 -nolisten tcp 3>"$demo/display" >/dev/null 2>&1 &
pids="$pids $!"
i=0
until [ -s "$demo/display" ]; do
  i=$((i + 1)); [ $i -lt 100 ] || { echo "take_screenshots: Xvfb did not start" >&2; exit 1; }
  sleep 0.1
done
export DISPLAY=:$(cat "$demo/display")
openbox >/dev/null 2>&1 &
pids="$pids $!"
# The window manager is ready once its check window exists; a window
# mapped before that may stay unmanaged.
i=0
until xdotool search --classname openbox >/dev/null 2>&1; do
  i=$((i + 1)); [ $i -lt 100 ] || { echo "take_screenshots: openbox did not start" >&2; exit 1; }
  sleep 0.1
done

unset TARNVALE_MESSAGEBOX
(cd "$demo/work" && exec "$bin/tarnvale" >"$demo/tarnvale.log" 2>&1) &
pids="$pids $!"
i=0
until xdotool search --onlyvisible --name 'Tarnvale' >/dev/null 2>&1; do
  i=$((i + 1))
  if [ $i -ge 300 ]; then
    "$bin/window_screen_grab" "$demo/screen.png" || true
    echo "take_screenshots: the window did not open (the screen is in $demo/screen.png)" >&2
    cat "$demo/tarnvale.log" >&2
    trap - EXIT
    for p in $pids; do kill "$p" 2>/dev/null || true; done
    TARNVALE_MACHINE=$demo/machine "$bin/tarnvale-machine" stop >/dev/null 2>&1 || true
    exit 1
  fi
  sleep 0.1
done
sleep 1  # let the window manager frame it and the list paint

# The window centres its outer frame (505 x 384 as the form counts it) on
# the 1024 x 640 screen; the pictures take the frame and a small margin.
left=$(((1024 - 505) / 2))
top=$(((640 - 384) / 2))
grab() {
  "$bin/window_screen_grab" "$1" $((left - 6)) $((top - 6)) $((505 + 12)) $((384 + 12))
}
grab "$root/docs/window-main.png"

# Select the row of G: (the fourth), then right-click it: the menu opens.
# Rows sit under the list's header, 72 pixels into the client area.
client_x=$((left + 1))
client_y=$((top + 20))
row_x=$((client_x + 40))
row_y=$((client_y + 72 + 20 + 3 * 18 + 9))
xdotool mousemove "$row_x" "$row_y" click 1
sleep 0.3
xdotool mousemove "$row_x" "$row_y" click 3
sleep 0.5
grab "$root/docs/window-menu.png"
echo "take_screenshots: wrote docs/window-main.png and docs/window-menu.png"
