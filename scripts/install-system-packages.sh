#!/usr/bin/env bash
# The one place that installs Debian packages for the checks; the other scripts call it. The
# build's own package (libzstd-dev) comes from scripts/install-build-packages.sh, which the
# README's first command runs too.
#   clang, libclang-rt-14-dev   clang builds, the sanitizers' and libFuzzer's runtimes
#   g++-mingw-w64-x86-64        the cross build of the core for 64-bit Windows
#   wine, wine64                runs that build's C++ tests
#   chromium, chromium-driver   the headless browser (and its WebDriver) of the tavok view tests
# Packages already present are not fetched again.
set -euo pipefail
bash "$(dirname "$0")/install-build-packages.sh"
packages=(clang libclang-rt-14-dev g++-mingw-w64-x86-64 wine wine64 chromium chromium-driver)
missing=()
for package in "${packages[@]}"; do
    dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
if [ ${#missing[@]} -ne 0 ]; then
    echo "installing system packages: ${missing[*]}"
    apt-get update -qq >/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
