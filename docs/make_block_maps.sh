#!/usr/bin/env bash
# Redraws the block maps of docs/sample.png at two thresholds that docs/guide/parameters.md shows,
# at the command's default scale (needs the tavok command).
set -euo pipefail
cd "$(dirname "$0")"
for threshold in 0.05 0.25; do
    tavok map sample.png "block-map-t${threshold}.png" --threshold "$threshold"
done
