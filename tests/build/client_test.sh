#!/bin/sh
# Installs the product into a staging directory, builds the separately written client against it the way an
# application is built (pkg-config --cflags --libs qvtoken) and runs it against virtual tokens through
# scripts/with-vtoken.
#   client_test.sh TOP BUILD CLIENT-SOURCE "CC [FLAGS]" "[EMULATOR]"
set -eu
top=$1; build=$2; source=$3; cc=$4; emulator=$5
stage=$(mktemp -d "${TMPDIR:-/tmp}/qv-stage.XXXXXX")
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --prefix "$stage/usr" >/dev/null
PKG_CONFIG_PATH=$(dirname "$(find "$stage/usr" -name qvtoken.pc)")
export PKG_CONFIG_PATH
libdir=$(pkg-config --variable=libdir qvtoken)
# shellcheck disable=SC2086
$cc -std=c99 -Wall -Wextra -Werror -o "$stage/token_client" "$source" $(pkg-config --cflags --libs qvtoken) \
    -Wl,-rpath,"$libdir"
# shellcheck disable=SC2086
"$top/scripts/with-vtoken" --build "$build" -- $emulator "$stage/token_client"
