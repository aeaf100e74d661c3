#!/bin/bash
# The include graph keeps the module's internals to the module:
#   - nothing in host/, tools/, capi/, format/ or include/ includes a file of
#     engine/, spectral/, events/, rhythm/ or plugin/ (the host reaches the
#     module only through include/brenn/ and the shared format/);
#   - format/ includes only format/ and the C++ standard library, so that
#     both sides can use it and it drags nothing of either along.
# Usage: include_check.sh SOURCE_ROOT. Quoted includes are resolved as the
# build does: beside the including file first, then from the root, and
# "../" paths are followed. Prints every offending line; exit 1 if any.
set -eu
root=$(cd "$1" && pwd)
cd "$root"

outside="host tools capi format include"
internals="engine spectral events rhythm plugin"

# The headers of the C++17 standard library, C compatibility ones included.
std_headers=" algorithm any array atomic bitset cassert ccomplex cctype cerrno cfenv cfloat
  charconv chrono cinttypes ciso646 climits clocale cmath codecvt complex condition_variable
  csetjmp csignal cstdalign cstdarg cstdbool cstddef cstdint cstdio cstdlib cstring ctgmath
  ctime cuchar cwchar cwctype deque exception execution filesystem forward_list fstream
  functional future initializer_list iomanip ios iosfwd iostream istream iterator limits list
  locale map memory memory_resource mutex new numeric optional ostream queue random ratio
  regex scoped_allocator set shared_mutex sstream stack stdexcept streambuf string
  string_view strstream system_error thread tuple type_traits typeindex typeinfo
  unordered_map unordered_set utility valarray variant vector "

faults=0
fault() {
  echo "$1"
  faults=$((faults + 1))
}

# The file a quoted include names, relative to the root (as written when it
# resolves to nothing).
resolve() {
  local from=$1 name=$2 dir
  dir=$(dirname "$from")
  if [ -e "$dir/$name" ]; then
    realpath -m --relative-to="$root" "$dir/$name"
  else
    realpath -m --relative-to="$root" "$root/$name"
  fi
}

files=$(find $outside -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.c' \) \
        2>/dev/null | sort)
for file in $files; do
  top=${file%%/*}
  while IFS=: read -r line text; do
    if [[ $text =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]]; then
      target=$(resolve "$file" "${BASH_REMATCH[1]}")
      for internal in $internals; do
        if [[ $target == "$internal"/* ]]; then
          fault "$file:$line: includes the module's $target"
        fi
      done
      if [ "$top" = format ] && [[ $target != format/* ]]; then
        fault "$file:$line: format/ includes $target, outside format/"
      fi
    elif [[ $text =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\<([^\>]+)\> ]]; then
      header=${BASH_REMATCH[1]}
      if [ "$top" = format ] && [[ $std_headers != *" $header "* ]]; then
        fault "$file:$line: format/ includes <$header>, not the standard library"
      fi
    fi
  done < <(grep -n '^[[:space:]]*#[[:space:]]*include' "$file" || true)
done

if [ "$faults" -ne 0 ]; then
  echo "$faults include(s) cross the module's boundary"
  exit 1
fi
echo "$(echo "$files" | wc -w) files of $outside: no include of $internals; format/ self-contained"
