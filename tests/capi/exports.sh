#!/bin/bash
# libbrenn_host.so exports exactly the functions its header declares, and
# the header is plain C.
set -eu
lib=$1 header=$2
cc -std=c99 -Wall -Wextra -Werror -pedantic -fsyntax-only -x c "$header"
# mpg123_new is the audio reader's quiet stand-in for libmpg123's own (see
# capi/exports.map), not a call of the interface.
exported=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -vx mpg123_new | sort)
declared=$(grep -o '\bbrenn_[a-z0-9_]*(' "$header" | tr -d '(' | sort -u)
if [ "$exported" != "$declared" ]; then
  echo "exported and declared symbols differ (< exported, > declared):"
  diff <(echo "$exported") <(echo "$declared") || true
  exit 1
fi
echo "$(echo "$exported" | wc -l) symbols, all brenn_*, all declared"
