#!/usr/bin/env bash
# Builds vexad, the boot tool and the emulator's tool, puts N unbooted emulated
# accelerators (default 2) on a bus of their own, and runs vexad from a fresh temporary
# install directory: the daemon starts the real boot tool, which loads the firmware
# onto the devices, then serves on its socket (printed below).
#   ./scripts/run-emulated.sh [-n N] [vexad options...]
# Stop it with Ctrl-C, or cleanly with: kill -TERM <pid>. VEXA_SKIP_BUILD=1 runs what
# is already in the build directory (the test command does, having built it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VEXA_BUILD_DIR:-$root/build}

devices=2
if [ "${1:-}" = -n ]; then
  [[ "${2:-}" =~ ^[1-9][0-9]?$ ]] || { echo "usage: $0 [-n N (1-99)] [vexad options...]" >&2; exit 2; }
  devices=$2
  shift 2
fi

if [ "${VEXA_SKIP_BUILD:-0}" != 1 ]; then
  # shellcheck source=scripts/build-targets.sh
  . "$root/scripts/build-targets.sh"
  build_targets vexad selvane daxemu
fi
daxemu="$build/daxrt/daxemu"

work=$(mktemp -d "${TMPDIR:-/tmp}/vexa-emulated-XXXXXX")
mkdir -p "$work/install/bin" "$work/install/config" "$work/install/lib/daxrt" "$work/run" "$work/usb" "$work/tmp"
ln -s "$build/tools/selvane/selvane" "$work/install/bin/selvane"
"$daxemu" make-firmware "$work/install/lib/daxrt/usb-kr7310.zlpak" >/dev/null
cat > "$work/install/config/vexa_service.config" <<'CONFIG'
{
    "service_settings": {
        "selvane_boot_timeout_sec": 30
    }
}
CONFIG
cat > "$work/install/config/vexa_selvane.config" <<CONFIG
{
    "selvane_settings": {
        "work_mode": "scan",
        "total_device_num": $devices,
        "startup_wait_timeout": 10000
    },
    "firmware_settings": [
        { "name": "default", "num": 0, "path": "default" }
    ]
}
CONFIG

export VEXA_INSTALL_DIR="$work/install"
export VEXA_RUNTIME_DIR="$work/run"
export VEXA_USB_SYSFS_ROOT="$work/usb"
# The boot tool keeps its record of booted devices in the temporary directory.
export TMPDIR="$work/tmp"
for ((i = 0; i < devices; ++i)); do
  "$daxemu" create "1.$((3 + i))-" >/dev/null
done

echo "install dir: $VEXA_INSTALL_DIR"
echo "devices:     $devices emulated, VEXA_USB_SYSFS_ROOT=$VEXA_USB_SYSFS_ROOT ($daxemu list)"
echo "socket:      $VEXA_RUNTIME_DIR/vexa_service_namedpipe"
exec "$build/service/vexad" "$@"
