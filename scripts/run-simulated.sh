#!/usr/bin/env bash
# Builds vexad and runs it on simulated devices from a fresh temporary install
# directory; its socket and lock files go to a temporary runtime directory as well.
# Stop it with Ctrl-C, or cleanly with: kill -TERM <pid>.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VEXA_BUILD_DIR:-$root/build}

# shellcheck source=scripts/build-targets.sh
. "$root/scripts/build-targets.sh"
build_targets vexad

work=$(mktemp -d "${TMPDIR:-/tmp}/vexa-simulated-XXXXXX")
mkdir -p "$work/install/config" "$work/run"
cat > "$work/install/config/vexa_service.config" <<'CONFIG'
{
    "fake_device_settings": {
        "enable_fake_device": true,
        "fake_device_number": 3
    }
}
CONFIG

export VEXA_INSTALL_DIR="$work/install"
export VEXA_RUNTIME_DIR="$work/run"
echo "install dir: $VEXA_INSTALL_DIR"
echo "socket:      $VEXA_RUNTIME_DIR/vexa_service_namedpipe"
exec "$build/service/vexad" "$@"
