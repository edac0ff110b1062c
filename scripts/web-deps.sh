#!/usr/bin/env bash
# Installs the web suite's npm packages (playwright-core, driving Debian's Chromium)
# from the committed lock file, when they are missing.
set -euo pipefail
cd "$(dirname "$0")/../suites/web"
[ -d node_modules/playwright-core ] && exit 0
npm ci --no-audit --no-fund --loglevel=error
