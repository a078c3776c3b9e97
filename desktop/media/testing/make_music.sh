#!/bin/sh
# Writes the music files the ringtone tests decode into the folder $1.
set -eu
out=$1
mkdir -p "$out"
cd "$out"
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }

# Two seconds of 440 Hz at half scale, in every accepted kind.
ff -f lavfi -i "sine=f=440:r=44100:d=2" -af volume=4 -c:a pcm_s16le tone.wav
ff -i tone.wav -c:a libmp3lame -b:a 128k tone.mp3
ff -i tone.wav -c:a flac tone.flac
ff -i tone.wav -c:a libvorbis tone.ogg
ff -i tone.wav -c:a aac -f adts tone.aac
ff -i tone.wav -c:a aac tone.m4a
# Too short, and too long (cut to a minute).
sox -n -r 16000 -c 1 -b 16 short.wav synth 0.2 sine 440
sox -n -r 8000 -c 1 -b 16 long.flac synth 90 sine 300 vol 0.3
# Stereo whose channels cancel.
sox -n -r 16000 -c 2 -b 16 cancel.wav synth 1 sine 440 sine 440 remix 1 2v-1
# 5.1 with a signal on one channel only.
sox -n -r 16000 -c 6 -b 16 surround.wav synth 1 sine 100 vol 0.6 remix 1 0 0 0 0 0
# Float samples past full scale.
ff -f lavfi -i "sine=f=440:r=16000:d=1" -af volume=12 -c:a pcm_f32le loud.wav
# Silence at the highest rate a FLAC header holds.
sox -n -r 655350 -c 1 -b 16 wide.flac synth 1 sine 0 vol 0
# Broken and hostile input, named as music.
: > empty.mp3
head -c 1500 tone.mp3 > truncated.mp3
printf 'just some text, not music\n' > text.mp3
