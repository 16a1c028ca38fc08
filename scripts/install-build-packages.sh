#!/usr/bin/env bash
# Installs the Debian packages that building the module needs beyond a C++ compiler: libzstd's
# headers and library (libzstd-dev), which compress the frames of compressed block files. Run as
# root, or with sudo where there is one; a package already present is not fetched again.
set -euo pipefail
dpkg -s libzstd-dev >/dev/null 2>&1 && exit 0
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
echo "installing system packages: libzstd-dev"
"${as_root[@]}" apt-get update -qq >/dev/null
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends libzstd-dev >/dev/null
