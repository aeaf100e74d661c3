// The benchmarks' audio: the shipped clips decoded to 16-bit PCM with
// libsndfile, joined in name order and repeated to the length a measurement
// needs; the 11025 Hz mono form is the mix of the channels converted with
// libsoxr.
#pragma once

#include <dirent.h>
#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace benchaudio {

struct Pcm {
  std::vector<int16_t> samples;  // interleaved
  uint32_t rate = 0;
  uint32_t channels = 0;
  double Seconds() const {
    return channels == 0 ? 0.0 : static_cast<double>(samples.size()) / channels / rate;
  }
};

inline Pcm Decode(const std::string& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) throw std::runtime_error(path + ": " + sf_strerror(nullptr));
  Pcm pcm;
  pcm.rate = static_cast<uint32_t>(info.samplerate);
  pcm.channels = static_cast<uint32_t>(info.channels);
  pcm.samples.resize(static_cast<size_t>(info.frames) * pcm.channels);
  const sf_count_t got = sf_readf_short(file, pcm.samples.data(), info.frames);
  pcm.samples.resize(static_cast<size_t>(got) * pcm.channels);
  sf_close(file);
  return pcm;
}

// The paths of the .ogg clips of the folder, in name order.
inline std::vector<std::string> ClipPaths(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".ogg") == 0) names.push_back(name);
    }
    closedir(dir);
  }
  if (names.empty()) throw std::runtime_error(folder + ": no clips");
  std::sort(names.begin(), names.end());
  for (std::string& name : names) name = folder + "/" + name;
  return names;
}

// Every .ogg clip of the folder, decoded and joined in name order. All have
// the same rate and channel count.
inline Pcm JoinedClips(const std::string& folder) {
  Pcm joined;
  for (const std::string& name : ClipPaths(folder)) {
    const Pcm clip = Decode(name);
    if (joined.channels == 0) {
      joined.rate = clip.rate;
      joined.channels = clip.channels;
    } else if (clip.rate != joined.rate || clip.channels != joined.channels) {
      throw std::runtime_error(name + ": another format than the other clips");
    }
    joined.samples.insert(joined.samples.end(), clip.samples.begin(), clip.samples.end());
  }
  return joined;
}

// `seconds` of audio taken from pcm in a loop, starting at `startSeconds`.
inline Pcm Looped(const Pcm& pcm, double seconds, double startSeconds = 0.0) {
  Pcm out;
  out.rate = pcm.rate;
  out.channels = pcm.channels;
  const size_t frames = pcm.samples.size() / pcm.channels;
  const size_t want = static_cast<size_t>(seconds * pcm.rate);
  size_t at = static_cast<size_t>(startSeconds * pcm.rate) % frames;
  out.samples.reserve(want * pcm.channels);
  for (size_t f = 0; f < want; ++f) {
    out.samples.insert(out.samples.end(), pcm.samples.begin() + at * pcm.channels,
                       pcm.samples.begin() + (at + 1) * pcm.channels);
    at = at + 1 == frames ? 0 : at + 1;
  }
  return out;
}

// The channel mean of every frame, converted to `rate` with libsoxr.
inline Pcm MonoAt(const Pcm& pcm, uint32_t rate) {
  const size_t frames = pcm.samples.size() / pcm.channels;
  std::vector<float> mono(frames);
  for (size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (uint32_t c = 0; c < pcm.channels; ++c) sum += pcm.samples[f * pcm.channels + c];
    mono[f] = sum / static_cast<float>(pcm.channels) / 32768.0f;
  }
  Pcm out;
  out.rate = rate;
  out.channels = 1;
  out.samples.resize(static_cast<size_t>(static_cast<double>(frames) * rate / pcm.rate) + 16);
  size_t done = 0;
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_INT16_I);
  io.flags |= SOXR_NO_DITHER;  // the same samples on every run
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  const soxr_error_t error = soxr_oneshot(pcm.rate, rate, 1, mono.data(), frames, nullptr,
                                          out.samples.data(), out.samples.size(), &done, &io,
                                          &quality, nullptr);
  if (error != nullptr) throw std::runtime_error(std::string("soxr: ") + error);
  out.samples.resize(done);
  return out;
}

// A canonical 16-bit WAV file of pcm.
inline void WriteWav(const std::string& path, const Pcm& pcm) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(pcm.rate);
  info.channels = static_cast<int>(pcm.channels);
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) throw std::runtime_error(path + ": " + sf_strerror(nullptr));
  const sf_count_t frames = static_cast<sf_count_t>(pcm.samples.size() / pcm.channels);
  const sf_count_t written = sf_writef_short(file, pcm.samples.data(), frames);
  sf_close(file);
  if (written != frames) throw std::runtime_error(path + ": short write");
}

}  // namespace benchaudio
