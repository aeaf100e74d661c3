// Helpers shared by the host-level tests: a driven instance, test audio and
// document parsing. Everything reaches the module through its tables.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/module_host.h"

namespace plugintest {

// Deterministic test audio: two drifting tones and a little noise, interleaved.
inline std::vector<int16_t> TestAudio(uint32_t frames, uint32_t channels, uint32_t seed = 1) {
  std::vector<int16_t> pcm(static_cast<size_t>(frames) * channels);
  uint32_t noise = seed;
  float phaseA = 0.0f, phaseB = 0.0f;
  for (uint32_t f = 0; f < frames; ++f) {
    phaseA += 0.031f + 0.00000002f * static_cast<float>(f);
    phaseB += 0.117f;
    if (phaseA > 6.2831853f) phaseA -= 6.2831853f;
    if (phaseB > 6.2831853f) phaseB -= 6.2831853f;
    for (uint32_t c = 0; c < channels; ++c) {
      noise = noise * 1664525u + 1013904223u;
      const float n = static_cast<float>(static_cast<int32_t>(noise >> 16) - 32768) / 32768.0f;
      const float v = 9000.0f * static_cast<float>(std::sin(static_cast<double>(phaseA))) +
                      4000.0f * static_cast<float>(std::sin(static_cast<double>(phaseB + c))) +
                      1500.0f * n;
      pcm[static_cast<size_t>(f) * channels + c] = static_cast<int16_t>(v);
    }
  }
  return pcm;
}

// One signature-generator instance, destroyed with the object.
struct Instance {
  const testhost::Module& m;
  void* handle = nullptr;
  brenn_result_info info{};

  explicit Instance(const testhost::Module& module) : m(module) {}
  ~Instance() {
    if (handle) m.Destroy()(&handle, &info);
  }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  int32_t Create(int32_t channels, int32_t rate, int32_t bits = 16) {
    return m.Create()(channels, rate, bits, 0, &handle, &info);
  }
  // Writes the samples in buffers of chunkBytes; returns the last result.
  int32_t Write(const std::vector<int16_t>& pcm, size_t chunkBytes = 4096) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(pcm.data());
    const size_t total = pcm.size() * sizeof(int16_t);
    int32_t result = 0;
    for (size_t off = 0; off < total && result == 0; off += chunkBytes) {
      const size_t n = std::min(chunkBytes, total - off);
      result = m.Write()(handle, bytes + off, static_cast<uint32_t>(n), &info);
    }
    return result;
  }
  int32_t End() { return m.Write()(handle, nullptr, 0, &info); }
  // The document through GetFingerprintSize and GetFingerprint; empty on failure.
  std::string Document() {
    uint32_t length = 0;
    if (m.Size()(handle, &length, &info) != 0 || length == 0) return {};
    std::vector<char> text(length);
    if (m.Get()(handle, text.data(), length, &info) != 0) return {};
    return std::string(text.data(), length - 1);
  }
};

inline std::vector<std::string> Lines(const std::string& document) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = document.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(document.substr(start, nl - start));
  }
  if (start < document.size()) lines.push_back(document.substr(start));  // unterminated rest
  return lines;
}

// Text between open and close in the document, or "<missing>".
inline std::string Between(const std::string& document, const std::string& open,
                           const std::string& close) {
  const size_t a = document.find(open);
  if (a == std::string::npos) return "<missing>";
  const size_t b = document.find(close, a + open.size());
  if (b == std::string::npos) return "<missing>";
  return document.substr(a + open.size(), b - a - open.size());
}

inline std::string Duration(const std::string& document) {
  return Between(document, "<DURATION UNITS=\"ms\">", "</DURATION>");
}

// Reference encoder to check the module's Base64 text against its decoding.
inline std::string EncodeBase64(const std::vector<uint8_t>& data) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < data.size(); i += 3) {
    const size_t n = std::min<size_t>(3, data.size() - i);
    uint32_t v = uint32_t{data[i]} << 16;
    if (n > 1) v |= uint32_t{data[i + 1]} << 8;
    if (n > 2) v |= data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += n > 1 ? kAlphabet[(v >> 6) & 63] : '=';
    out += n > 2 ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// 11025 Hz mono samples that yield exactly one feature block: the padded
// stream reaches 384 frames, and 20010 samples last 1814.97 ms.
constexpr uint32_t kOneBlockSamples = 20010;

}  // namespace plugintest
