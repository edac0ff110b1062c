#!/usr/bin/env bash
# Reads the Kubernetes manifests (deploy/kubernetes/) and the CI workflow
# (.github/workflows/) offline: each manifest against the Kubernetes API's schemas and
# field lists, the workflow against GitHub's schema, then the failure policy against
# phone-sim's exit statuses (deploy/check/check.mjs). Its npm packages come from the
# committed lock file.
set -euo pipefail
cd "$(dirname "$0")/../deploy/check"
command -v npm >/dev/null || { echo "check-deploy.sh: needs Node.js and npm (apt-get install nodejs npm)" >&2; exit 69; }
if [ ! -x node_modules/.bin/action-validator ] || [ ! -d node_modules/@kubernetes/client-node ]; then
    if [ -z "${NODE_EXTRA_CA_CERTS:-}" ] && [ -r /etc/ssl/certs/ca-certificates.crt ]; then
        export NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt
    fi
    npm ci --no-audit --no-fund --loglevel=error
fi
exec node check.mjs "$@"
