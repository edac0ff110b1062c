#!/usr/bin/env bash
# Makes the README's pictures of the web phone (docs/web-*.png) from the page as it is
# now: builds phone-sim in release (or takes PHONE_SIM), then drives the page in
# headless Chromium.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${PHONE_SIM:-}" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j"${JOBS:-2}" --target factorytest phone-sim
  PHONE_SIM=$PWD/build/release/sim/phone-sim
fi
scripts/web-deps.sh
node suites/web/screenshots.mjs "$PHONE_SIM" "$PWD/docs"
echo "docs/web-*.png made"
