#!/usr/bin/env bash
# Install what bench/side_by_side needs on Debian 12, beyond the build itself:
# Python with numpy, torch, onnx and matplotlib, OpenBLAS for torch, node and npm, and
# onnxruntime-node (at the version in bench/node/package-lock.json) in bench/node.
# Safe to run again: only what is missing is installed.
set -euo pipefail
cd "$(dirname "$0")"

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo=sudo
fi

wanted=(python3 python3-numpy python3-torch python3-onnx python3-matplotlib libopenblas0-pthread)
# node may come from elsewhere (with its own npm, which Debian's npm package conflicts
# with): take Debian's only when there is none.
command -v node >/dev/null || wanted+=(nodejs)
command -v npm >/dev/null || wanted+=(npm)

missing=()
for package in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The package ships its CPU binaries; the skip only stops its install step from
# fetching GPU extras from outside the npm registry.
cd node
locked=$(node -p "require('./package-lock.json').packages['node_modules/onnxruntime-node'].version")
installed=$(node -p "try { require('onnxruntime-node/package.json').version } catch { '' }")
if [ "$installed" != "$locked" ]; then
  ONNXRUNTIME_NODE_INSTALL=skip npm ci --no-audit --no-fund
fi
node -e "require('onnxruntime-node')"
echo "onnxruntime-node $locked in bench/node: ready"
