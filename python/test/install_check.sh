#!/usr/bin/env bash
# Installs the package the way its README says, into a venv in the build tree
# that the CAN test bed's test then runs with, and checks that python-can finds
# the interface there. Also checks that the committed protobuf module is what
# protoc makes of the bridge's schema today.
#   install_check.sh SOURCE_DIR BUILD_DIR PROTOC PROTO_FILE
set -euo pipefail
src=$1 build=$2 protoc=$3 proto=$4

generated=$(mktemp -d)
trap 'rm -rf "$generated"' EXIT
"$protoc" -I"$(dirname "$proto")" --python_out="$generated" "$proto"
if ! cmp -s "$generated/VelkorMessage_pb2.py" "$src/velkor_can/VelkorMessage_pb2.py"; then
  echo "velkor_can/VelkorMessage_pb2.py is out of date with $proto; regenerate it (see python/README.md)"
  exit 1
fi

# pip builds in the directory it is given: build from a copy, not the checkout.
rm -rf "$build/package" "$build/venv"
cp -r "$src" "$build/package"
rm -rf "$build/package/test"
/usr/bin/python3 -m venv --system-site-packages "$build/venv"
"$build/venv/bin/pip" install --quiet --no-index --no-build-isolation --no-deps \
  --disable-pip-version-check "$build/package"

"$build/venv/bin/python" - "$build/venv" <<'PY'
import sys, can, velkor_can
from can.interfaces import BACKENDS
assert BACKENDS.get("velkor") == ("velkor_can.bus", "VelkorBus"), BACKENDS.get("velkor")
assert velkor_can.__file__.startswith(sys.argv[1]), velkor_can.__file__
print("velkor interface installed:", velkor_can.__file__)
PY
