#!/bin/bash
# Rebuilds the decoding corpus: real recordings from Debian packages of free
# game music (Ogg soundtracks as they ship, tracker modules rendered with
# openmpt123, MIDI rendered with fluidsynth), each cut to at most 240 s and
# written as 44100 Hz stereo WAV, then encoded as FLAC, MP3 (LAME, 192 kbit/s
# VBR), AAC in .m4a (FFmpeg's encoder, 160 kbit/s) and Opus (128 kbit/s).
# Also one long track of 207 s made of three of them, in the same formats,
# for bench/programs.sh. Nothing of it is committed: it is rebuilt here.
#   bench/make_corpus.sh OUT_DIR        (e.g. build/corpus)
# Installs the packages it needs when they are missing (as root or through sudo).
set -euo pipefail

out=${1:?usage: bench/make_corpus.sh OUT_DIR}
packages=(openmpt123 fluidsynth fluid-soundfont-gm ffmpeg frozen-bubble-data lincity-ng-data
          circuslinux-data pingus-data tecnoballz-data kobodeluxe-data)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=$([ "$(id -u)" = 0 ] || echo sudo)
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" > /dev/null
fi

mkdir -p "$out/wav"
out=$(cd "$out" && pwd)
cd "$out"
seconds=240
to_wav() {  # INPUT NAME: the first $seconds s as 44100 Hz stereo 16-bit WAV
  ffmpeg -nostdin -loglevel error -y -i "$1" -t "$seconds" -ar 44100 -ac 2 -c:a pcm_s16le "wav/$2.wav"
}
music=/usr/share/games
to_wav "$music/frozen-bubble/snd/frozen-mainzik-1p.ogg" frozen-main1
to_wav "$music/frozen-bubble/snd/introzik.ogg" frozen-intro
to_wav "$music/lincity-ng/music/default/01 - pronobozo - lincity.ogg" lc-lincity
to_wav "$music/lincity-ng/music/default/02 - Robert van Herk - City Blues.ogg" lc-blues
to_wav "$music/lincity-ng/music/default/03 - Robert van Herk - Architectural Contemplations.ogg" lc-contemplations

render_module() {  # MODULE NAME
  # --render writes MODULE.wav beside the module: a copy of it here.
  local tmp=$out/tmp-$2.${1##*.}
  cp "$1" "$tmp"
  openmpt123 --force --render --samplerate 44100 --channels 2 --end-time "$seconds" "$tmp" > /dev/null 2>&1 < /dev/null
  to_wav "$tmp.wav" "$2"
  rm -f "$tmp" "$tmp.wav"
}
render_module "$music/circuslinux/data/music/klovninarki.mod" cl-klovninarki
render_module "$music/circuslinux/data/music/kaupunki.mod" cl-kaupunki
render_module "$music/pingus/data/music/pingus-1.it" pg-pingus1
render_module "$music/pingus/data/music/gd-cancn.it" pg-cancn
render_module "$music/pingus/data/music/gd-giirm.s3m" pg-giirm
render_module "$music/tecnoballz/musics/fridge-in-space_from_reg-zbb.mod" tb-fridge

render_midi() {  # MIDI NAME
  local tmp=$out/tmp-$2.wav
  fluidsynth -q -n -i -r 44100 -F "$tmp" /usr/share/sounds/sf2/FluidR3_GM.sf2 "$1" > /dev/null 2>&1
  to_wav "$tmp" "$2"
  rm -f "$tmp"
}
render_midi /usr/share/kobo-deluxe/sfx/test2.mid kd-test2
render_midi /usr/share/kobo-deluxe/sfx/trance1.mid kd-trance1

# The long track: three recordings of different kinds joined, cut to 207 s.
ffmpeg -nostdin -loglevel error -y -i wav/lc-blues.wav -i wav/cl-klovninarki.wav -i wav/frozen-main1.wav \
  -filter_complex '[0:a][1:a][2:a]concat=n=3:v=0:a=1' -t 207 -c:a pcm_s16le wav/long-207s.wav

mkdir -p flac mp3 m4a opus
for w in wav/*.wav; do
  n=$(basename "$w" .wav)
  ffmpeg -nostdin -loglevel error -y -i "$w" -c:a flac "flac/$n.flac"
  ffmpeg -nostdin -loglevel error -y -i "$w" -c:a libmp3lame -q:a 2 "mp3/$n.mp3"
  ffmpeg -nostdin -loglevel error -y -i "$w" -c:a aac -b:a 160k "m4a/$n.m4a"
  ffmpeg -nostdin -loglevel error -y -i "$w" -c:a libopus -b:a 128k "opus/$n.opus"
done
for d in wav flac mp3 m4a opus; do echo "$d: $(ls "$d" | wc -l) files"; done
