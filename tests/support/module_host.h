// A minimal host for tests: loads the built module with dlopen and uses it
// only through its tables, as a real host does.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "format/feature_block.h"
#include "format/packing.h"
#include "include/brenn/module_interface.h"

namespace testhost {

// Owns the library handle for its lifetime. The tables and the function pointers taken from them
// point into the loaded library, so a Module must outlive its users and the instances created
// through it.
struct Module {
  void* handle = nullptr;
  brenn_query_interface_fn query = nullptr;
  brenn_table_slot* siggen = nullptr;
  brenn_table_slot* workorder = nullptr;

  explicit Module(const char* path = BRENN_MODULE_PATH) {
    // RTLD_NOW resolves the module's undefined functions at load, so a missing one fails here and
    // not in the middle of a test. RTLD_LOCAL keeps its symbols from satisfying libraries loaded
    // later.
    handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) throw std::runtime_error(std::string("dlopen: ") + dlerror());
    query = reinterpret_cast<brenn_query_interface_fn>(dlsym(handle, "HalvoModuleQueryInterface"));
    if (!query) throw std::runtime_error("no HalvoModuleQueryInterface");
    siggen = query("siggen");
    workorder = query("workorder");
  }
  ~Module() {
    if (handle) dlclose(handle);
  }
  // A copy would hold the same handle and call dlclose a second time.
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // The cast is unchecked: Fn has to be the signature that belongs to the slot at index, which is
  // why the accessors below pair each type with its constant.
  template <typename Fn>
  Fn Slot(brenn_table_slot* table, uint32_t index) const {
    return reinterpret_cast<Fn>(table[index]);
  }
  brenn_create_siggen_fn Create() const {
    return Slot<brenn_create_siggen_fn>(siggen, BRENN_SLOT_CREATE_SIGGEN);
  }
  brenn_destroy_siggen_fn Destroy() const {
    return Slot<brenn_destroy_siggen_fn>(siggen, BRENN_SLOT_DESTROY_SIGGEN);
  }
  brenn_write_audio_fn Write() const {
    return Slot<brenn_write_audio_fn>(siggen, BRENN_SLOT_WRITE_AUDIO);
  }
  brenn_get_fingerprint_size_fn Size() const {
    return Slot<brenn_get_fingerprint_size_fn>(siggen, BRENN_SLOT_GET_FINGERPRINT_SIZE);
  }
  brenn_get_fingerprint_fn Get() const {
    return Slot<brenn_get_fingerprint_fn>(siggen, BRENN_SLOT_GET_FINGERPRINT);
  }
};

// Result of fingerprinting one stream.
struct Fingerprint {
  // The codes start at -1 so that a step that was not reached can be told from one that returned
  // 0. If creation fails, endCode and sizeCode stay -1.
  int32_t createCode = -1;
  int32_t endCode = -1;    // result of the end-of-stream WriteAudio
  int32_t sizeCode = -1;   // result of GetFingerprintSize
  std::string document;    // empty when no fingerprint exists
};

// Writes interleaved 16-bit samples in chunks of chunkBytes, ends the stream
// and fetches the document.
inline Fingerprint Run(const Module& m, const std::vector<int16_t>& pcm, int32_t rate,
                       int32_t channels, uint32_t chunkBytes = 4096) {
  Fingerprint fp;
  brenn_result_info info{};
  void* inst = nullptr;
  fp.createCode = m.Create()(channels, rate, 16, 0, &inst, &info);
  if (fp.createCode != 0) return fp;
  const auto* bytes = reinterpret_cast<const uint8_t*>(pcm.data());
  const size_t total = pcm.size() * sizeof(int16_t);
  // chunkBytes must not be 0, or off would not advance. With 10000 bytes and the default of 4096
  // the writes are 4096, 4096 and 1808 bytes.
  for (size_t off = 0; off < total; off += chunkBytes) {
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(chunkBytes, total - off));
    m.Write()(inst, bytes + off, n, &info);
  }
  // A null buffer with length 0 marks the end of the stream and has to come before the size is
  // asked for.
  fp.endCode = m.Write()(inst, nullptr, 0, &info);
  uint32_t len = 0;
  fp.sizeCode = m.Size()(inst, &len, &info);
  // The test on len also protects len - 1 below, which leaves the buffer's last byte out of the
  // document.
  if (fp.sizeCode == 0 && len > 0) {
    std::vector<char> text(len);
    if (m.Get()(inst, text.data(), len, &info) == 0) fp.document.assign(text.data(), len - 1);
  }
  m.Destroy()(&inst, &info);
  return fp;
}

// Does no validation and stops at the first character outside the alphabet. For "QUI=" the values
// 16, 20 and 8 give the bytes 65 and 66, and the two bits left over are dropped.
inline std::vector<uint8_t> DecodeBase64(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value(c);
    if (v < 0) break;  // '=' padding ends the data
    // Old bits are not cleared: they move up and out of the unsigned value, and the mask below
    // picks the eight wanted. At most ten bits are pending at once.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// The packed payload of a document (the content of its DATA element).
inline std::vector<uint8_t> Payload(const std::string& document) {
  const std::string open = "ENCODING=\"Base64\">";
  const size_t a = document.find(open);
  const size_t b = document.find("</DATA>");
  // A Run without a fingerprint has an empty document, which ends up here and gives Blocks an
  // empty list, not an error.
  if (a == std::string::npos || b == std::string::npos) return {};
  return DecodeBase64(document.substr(a + open.size(), b - a - open.size()));
}

// The feature blocks carried by a document, unscrambled.
inline std::vector<FeatureBlock> Blocks(const std::string& document) {
  const std::vector<uint8_t> payload = Payload(document);
  // The division rounds down, so trailing bytes that do not fill a packed block are ignored.
  std::vector<FeatureBlock> blocks(payload.size() / kPackedBlockBytes);
  for (size_t b = 0; b < blocks.size(); ++b) {
    uint8_t plain[kBlockBytes];
    ScrambleBlockBytes(payload.data() + b * kPackedBlockBytes, plain);
    // Copies the bytes as they lie, with no change of byte order, so the values are read in the
    // host's own order.
    std::memcpy(blocks[b].values, plain, kBlockBytes);
  }
  return blocks;
}

// Convenience: the blocks of one stream.
inline std::vector<FeatureBlock> BlocksOf(const Module& m, const std::vector<int16_t>& pcm,
                                          int32_t rate, int32_t channels,
                                          uint32_t chunkBytes = 4096) {
  return Blocks(Run(m, pcm, rate, channels, chunkBytes).document);
}

}  // namespace testhost
