#!/bin/bash
# include_check.sh on small trees: a clean one passes, and each way of
# crossing the boundary is caught and named.
# Usage: include_check_test.sh PATH_OF_include_check.sh
set -eu
check=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

mkdir -p "$tree"/{host/document,tools,capi,format,include/brenn,engine,rhythm,plugin}
printf '#include <cstdint>\n#include "format/feature_block.h"\n' > "$tree/format/format.h"
printf '#include <cstdint>\n' > "$tree/format/feature_block.h"
printf '#include <stdint.h>\n' > "$tree/include/brenn/module_interface.h"
printf '#include "engine/extractor.h"\n' > "$tree/plugin/instance.h"
touch "$tree/engine/extractor.h" "$tree/rhythm/rhythm_state.h"
printf '#include <sndfile.h>\n#include "include/brenn/module_interface.h"\n#include "format/format.h"\n' \
  > "$tree/host/module_host.cpp"

failures=0
expect() {  # expect pass|fail [text the report must hold]
  local want=$1 text=${2:-} out rc=0
  out=$(bash "$check" "$tree" 2>&1) || rc=$?
  if { [ "$want" = pass ] && [ $rc -ne 0 ]; } || { [ "$want" = fail ] && [ $rc -ne 1 ]; } ||
     [[ $out != *"$text"* ]]; then
    echo "expected $want${text:+ naming \"$text\"}, got exit $rc:"
    echo "$out"
    failures=$((failures + 1))
  fi
}
# Adds the line to the file, runs the check, and takes the line out again.
expect_line() {
  local file=$1 line=$2 want=$3 text=$4
  cp "$tree/$file" "$tree/$file.keep" 2>/dev/null || : > "$tree/$file.keep"
  echo "$line" >> "$tree/$file"
  expect "$want" "$text"
  mv "$tree/$file.keep" "$tree/$file"
  [ -s "$tree/$file" ] || rm "$tree/$file"
}

expect pass
expect_line host/document/track_summary.cpp '#include "rhythm/rhythm_state.h"' fail \
  "host/document/track_summary.cpp:1: includes the module's rhythm/rhythm_state.h"
expect_line tools/main.cpp '  #  include "plugin/instance.h"' fail "includes the module's plugin/instance.h"
expect_line capi/brenn_host.cpp '#include "../engine/extractor.h"' fail \
  "includes the module's engine/extractor.h"
expect_line include/brenn/module_interface.h '#include "plugin/instance.h"' fail \
  "include/brenn/module_interface.h:2: includes the module's plugin/instance.h"
expect_line format/format.h '#include "host/module_host.h"' fail \
  "format/ includes host/module_host.h, outside format/"
expect_line format/feature_block.h '#include <sndfile.h>' fail \
  "format/ includes <sndfile.h>, not the standard library"
# Beside the including file counts as format/ too; the module may include anything.
expect_line format/format.h '#include "feature_block.h"' pass ""
expect_line plugin/instance.h '#include "rhythm/rhythm_state.h"' pass ""

if [ $failures -ne 0 ]; then
  echo "$failures case(s) of include_check.sh went wrong"
  exit 1
fi
echo "include_check.sh: the clean tree passes and each crossing is caught"
