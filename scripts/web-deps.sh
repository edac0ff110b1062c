#!/usr/bin/env bash
# Installs the web suite's npm packages (playwright-core, driving Debian's Chromium)
# from the committed lock file, when they are missing.
set -euo pipefail
cd "$(dirname "$0")/../suites/web"
[ -d node_modules/playwright-core ] && exit 0
# Node.js trusts only the certificates built into it; the machine's own (a proxy's, say)
# are in the system's store, which apt and curl already use.
if [ -z "${NODE_EXTRA_CA_CERTS:-}" ] && [ -r /etc/ssl/certs/ca-certificates.crt ]; then
    export NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt
fi
npm ci --no-audit --no-fund --loglevel=error
