// The module as a careless or hostile host drives it. The input picks a
// format (refused ones too) and then a sequence of calls: writes of any size
// and content, end of stream any number of times, size and fingerprint
// queries with any destination length, work orders created, set, freed and
// detached in any order, destroy at any point. Every call must return one of
// its documented codes, and every document must be well-formed, carry the
// duration of the frames the module accepted and the identifier of the
// record attached when it was built, and never change once built.
//
// Input layout (README in tests/fuzz/): byte 0 the rate, byte 1 the
// channels, byte 2 the sample size, then one byte per call, its low nibble
// the call and its high nibble a parameter, some calls taking more bytes
// (host_interface_seeds.py writes the seeds in this layout).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "include/brenn/module_interface.h"
#include "plugin/instance.h"
#include "tests/support/document_check.h"

extern "C" brenn_table_slot* HalvoModuleQueryInterface(const char* name);

namespace {

// A property the module broke: report it and stop, so libFuzzer keeps the input.
[[noreturn]] void Fail(const char* call, const std::string& what) {
  std::fprintf(stderr, "host-interface fuzzer: %s: %s\n", call, what.c_str());
  std::abort();
}

void Expect(bool ok, const char* call, const std::string& what) {
  if (!ok) Fail(call, what);
}

struct Input {
  const uint8_t* data;
  size_t size;
  size_t at = 0;

  bool Done() const { return at >= size; }
  uint8_t Byte() { return at < size ? data[at++] : 0; }
  uint32_t U16() {
    const uint32_t lo = Byte();
    return lo | (uint32_t{Byte()} << 8);
  }
  // Up to n bytes of the input (fewer at its end).
  std::string Bytes(size_t n) {
    n = n < size - at ? n : size - at;
    std::string s(reinterpret_cast<const char*>(data + at), n);
    at += n;
    return s;
  }
};

constexpr int32_t kRates[] = {11025, 16000, 22050, 24000, 32000, 44100, 48000, 96000,
                              8000,  44101, 0,     -1,    11024, 2147483647};
// Small counts mostly; the large ones make the end-of-stream silence too big
// for one 32-bit write, which the module refuses at once.
constexpr int32_t kChannels[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 64, 2, 1 << 20, 2147483647, -1, 1, 2};

bool AcceptedRate(int32_t rate) {
  for (int i = 0; i < 8; ++i)
    if (kRates[i] == rate) return true;
  return false;
}

bool IsXmlText(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t c = 0;
    const size_t n = doccheck::DecodeUtf8(s, i, &c);
    if (n == 0 || !doccheck::IsXmlChar(c)) return false;
    i += n;
  }
  return true;
}

struct Tables {
  brenn_create_siggen_fn create;
  brenn_destroy_siggen_fn destroy;
  brenn_write_audio_fn write;
  brenn_get_fingerprint_size_fn size;
  brenn_get_fingerprint_fn get;
  brenn_create_work_order_fn createOrder;
  brenn_free_work_order_fn freeOrder;
  brenn_set_work_order_strings_fn setStrings;
  brenn_work_order_text_fn getters[4];
};

Tables Query() {
  brenn_table_slot* s = HalvoModuleQueryInterface("siggen");
  brenn_table_slot* w = HalvoModuleQueryInterface("workorder");
  Expect(s != nullptr && w != nullptr, "query", "no table");
  Tables t;
  t.create = reinterpret_cast<brenn_create_siggen_fn>(s[BRENN_SLOT_CREATE_SIGGEN]);
  t.destroy = reinterpret_cast<brenn_destroy_siggen_fn>(s[BRENN_SLOT_DESTROY_SIGGEN]);
  t.write = reinterpret_cast<brenn_write_audio_fn>(s[BRENN_SLOT_WRITE_AUDIO]);
  t.size = reinterpret_cast<brenn_get_fingerprint_size_fn>(s[BRENN_SLOT_GET_FINGERPRINT_SIZE]);
  t.get = reinterpret_cast<brenn_get_fingerprint_fn>(s[BRENN_SLOT_GET_FINGERPRINT]);
  t.createOrder = reinterpret_cast<brenn_create_work_order_fn>(w[BRENN_SLOT_CREATE_WORKORDER]);
  t.freeOrder = reinterpret_cast<brenn_free_work_order_fn>(w[BRENN_SLOT_FREE_WORKORDER]);
  t.setStrings =
      reinterpret_cast<brenn_set_work_order_strings_fn>(w[BRENN_SLOT_SET_WORKORDER_STRINGS]);
  const uint32_t getters[4] = {BRENN_SLOT_GET_WORKORDER_STRING0, BRENN_SLOT_GET_WORKORDER_STRING1,
                               BRENN_SLOT_GET_WORKORDER_ID, BRENN_SLOT_GET_WORKORDER_STRING3};
  for (int i = 0; i < 4; ++i)
    t.getters[i] = reinterpret_cast<brenn_work_order_text_fn>(w[getters[i]]);
  return t;
}

// What the host knows of one work-order record.
struct Record {
  brenn_work_order* record = nullptr;  // null once freed
  std::string strings[4];             // the stored copies ("" for none)
};

constexpr size_t kMaxRecords = 4;
constexpr int kMaxCalls = 64;
constexpr int kMaxEnds = 4;  // each end of stream appends seconds of silence

struct Session {
  Tables t = Query();
  int32_t rate = 0, channels = 0, bits = 0;
  void* instance = nullptr;
  bool formatAccepted = false;
  uint64_t acceptedFrames = 0;
  int attached = -1;  // the record the instance refers to, or -1
  std::string document;  // once built, it never changes
  Record records[kMaxRecords];

  // Fills an info record with a pattern so that untouched ones show.
  static brenn_result_info Marked() {
    brenn_result_info info;
    std::memset(&info, 0x5A, sizeof info);
    return info;
  }
  static void ExpectInfo(const brenn_result_info& info, int32_t code, const char* call) {
    Expect(info.code == code, call, "info code " + std::to_string(info.code) + " for result " +
                                        std::to_string(code));
    Expect(info.text[0] == '\0', call, "info text not empty");
  }

  void Create() {
    brenn_result_info info = Marked();
    void* made = reinterpret_cast<void*>(1);
    const int32_t code = t.create(channels, rate, bits, 12345, &made, &info);
    formatAccepted = AcceptedRate(rate) && bits == 16;
    ExpectInfo(info, code, "CreateSigGen");
    if (formatAccepted) {
      Expect(code == BRENN_RESULT_OK && made != nullptr, "CreateSigGen", "accepted format refused");
      Expect(info.detail == 0, "CreateSigGen", "detail");
    } else {
      Expect(code == BRENN_RESULT_ENGINE_REFUSED && made == nullptr, "CreateSigGen",
             "refused format gave " + std::to_string(code));
      Expect(info.detail == 11, "CreateSigGen", "detail " + std::to_string(info.detail));
    }
    instance = code == BRENN_RESULT_OK ? made : nullptr;
    acceptedFrames = 0;
    attached = -1;
    document.clear();
  }

  // The document a successful query must return.
  void CheckDocument(const std::string& doc, const char* call) {
    if (!document.empty()) {
      Expect(doc == document, call, "the document changed after it was built");
      return;
    }
    doccheck::DocumentFacts f;
    const std::string fault = doccheck::CheckDocument(doc, &f);
    Expect(fault.empty(), call, "ill-formed document: " + fault);
    Expect(f.channels == static_cast<uint32_t>(channels) &&
               f.sampleRate == static_cast<uint32_t>(rate) && f.bitsPerSample == 16,
           call, "format fields");
    const uint32_t frames = static_cast<uint32_t>(acceptedFrames);  // wraps like the module's count
    Expect(f.durationMs == FramesToMs(frames, rate), call,
           "DURATION " + std::to_string(f.durationMs) + " for " + std::to_string(frames) +
               " accepted frames");
    const std::string id = attached >= 0 ? records[attached].strings[2] : std::string();
    Expect(f.hasWorkOrderId == !id.empty(), call, "WORKORDER_ID present or missing");
    if (!id.empty() && IsXmlText(id)) {
      Expect(f.workOrderId == id, call, "WORKORDER_ID does not read back");
    }
    document = doc;
  }

  void Write(Input& in, uint8_t param) {
    brenn_result_info info = Marked();
    int32_t code;
    uint32_t count;
    bool refusable = false;  // a null buffer with bytes
    switch (param & 3) {
      case 0: {  // bytes from the input
        count = in.U16() % 8193;
        const std::string bytes = in.Bytes(count);
        count = static_cast<uint32_t>(bytes.size());
        static const char kEmpty[1] = {0};
        code = t.write(instance, bytes.empty() ? kEmpty : bytes.data(), count, &info);
        break;
      }
      case 1: {  // silence
        count = in.U16() + (param >> 2) * 65536u;
        std::vector<uint8_t> zeros(count);
        static const uint8_t kEmpty[1] = {0};
        code = t.write(instance, count ? zeros.data() : kEmpty, count, &info);
        break;
      }
      case 2: {  // a repeated pattern, odd sizes included
        count = in.U16() + (param >> 2);
        const uint8_t a = in.Byte(), b = in.Byte();
        std::vector<uint8_t> pattern(count);
        for (uint32_t i = 0; i < count; ++i) pattern[i] = (i & 1) ? a : static_cast<uint8_t>(b + i);
        static const uint8_t kEmpty[1] = {0};
        code = t.write(instance, count ? pattern.data() : kEmpty, count, &info);
        break;
      }
      default:  // bytes without a buffer
        count = in.U16() + 1;
        refusable = true;
        code = t.write(instance, nullptr, count, &info);
        break;
    }
    if (instance == nullptr) {
      Expect(code == BRENN_RESULT_BAD_ARGUMENT, "WriteAudio", "null instance");
      Expect(info.code == 0x5A5A5A5A, "WriteAudio", "null instance touched the info");
      return;
    }
    ExpectInfo(info, code, "WriteAudio");
    Expect(code == BRENN_RESULT_OK || code == BRENN_RESULT_ENGINE_ERROR, "WriteAudio",
           "code " + std::to_string(code));
    if (channels == 0 && count >= 2)
      Expect(code == BRENN_RESULT_ENGINE_ERROR, "WriteAudio", "0 channels");
    if (refusable && count >= 2)
      Expect(code == BRENN_RESULT_ENGINE_ERROR, "WriteAudio", "null buffer");
    if (code == BRENN_RESULT_OK && channels != 0) {
      acceptedFrames += count / (static_cast<uint64_t>(static_cast<uint32_t>(channels)) * 2);
    }
  }

  void End() {
    brenn_result_info info = Marked();
    const int32_t code = t.write(instance, nullptr, 0, &info);
    if (instance == nullptr) {
      Expect(code == BRENN_RESULT_BAD_ARGUMENT, "end of stream", "null instance");
      return;
    }
    ExpectInfo(info, code, "end of stream");
    Expect(code == BRENN_RESULT_FINGERPRINT_READY || code == BRENN_RESULT_NO_FINGERPRINT ||
               code == BRENN_RESULT_ENGINE_ERROR,
           "end of stream", "code " + std::to_string(code));
  }

  void Size(uint8_t param) {
    brenn_result_info info = Marked();
    uint32_t length = 0xDEADBEEF;
    const bool nullLength = (param & 3) == 0;
    const int32_t code = t.size(instance, nullLength ? nullptr : &length, &info);
    if (instance == nullptr) {
      Expect(code == BRENN_RESULT_BAD_ARGUMENT, "GetFingerprintSize", "null instance");
      return;
    }
    ExpectInfo(info, code, "GetFingerprintSize");
    Expect(code == BRENN_RESULT_OK || code == BRENN_RESULT_NO_FINGERPRINT ||
               code == BRENN_RESULT_BAD_ARGUMENT,
           "GetFingerprintSize", "code " + std::to_string(code));
    if (nullLength) {
      Expect(code != BRENN_RESULT_OK, "GetFingerprintSize", "null length pointer accepted");
      if (code == BRENN_RESULT_BAD_ARGUMENT) Pin();
      return;
    }
    if (code == BRENN_RESULT_OK) Fetch(length);
  }

  // The document of a successful size query: the reported length fits it.
  void Fetch(uint32_t length) {
    std::vector<char> text(length);
    brenn_result_info got = Marked();
    Expect(t.get(instance, text.data(), length, &got) == BRENN_RESULT_OK, "GetFingerprint",
           "the reported length is not enough");
    Expect(length > 0 && text[length - 1] == '\0', "GetFingerprint", "no terminating 0");
    CheckDocument(std::string(text.data(), length - 1), "GetFingerprint");
  }

  // A query refused for its arguments may still have built the document
  // (it is built before the copy): fetch it now, before anything changes.
  void Pin() {
    uint32_t length = 0;
    brenn_result_info info = Marked();
    if (t.size(instance, &length, &info) == BRENN_RESULT_OK) Fetch(length);
  }

  void Get(Input& in, uint8_t param) {
    brenn_result_info info = Marked();
    const uint32_t known = document.empty() ? 0 : static_cast<uint32_t>(document.size() + 1);
    uint32_t length;
    switch (param & 7) {
      case 0: length = 0; break;
      case 1: length = known > 0 ? known - 1 : 1; break;
      case 2: length = known; break;
      case 3: length = known + 1 + in.Byte(); break;
      default: length = in.U16() * 4u; break;
    }
    const bool nullDestination = (param >> 3) == 1;
    std::vector<char> destination(length + 1, '\x7F');
    const int32_t code =
        t.get(instance, nullDestination ? nullptr : destination.data(), length, &info);
    if (instance == nullptr) {
      Expect(code == BRENN_RESULT_BAD_ARGUMENT, "GetFingerprint", "null instance");
      return;
    }
    ExpectInfo(info, code, "GetFingerprint");
    Expect(code == BRENN_RESULT_OK || code == BRENN_RESULT_NO_FINGERPRINT ||
               code == BRENN_RESULT_BAD_ARGUMENT || code == BRENN_RESULT_NO_MEMORY,
           "GetFingerprint", "code " + std::to_string(code));
    if (code != BRENN_RESULT_OK) {
      // A refused copy writes nothing.
      for (char c : destination) Expect(c == '\x7F', "GetFingerprint", "refused copy wrote");
      if (code == BRENN_RESULT_BAD_ARGUMENT) Pin();
      return;
    }
    Expect(!nullDestination, "GetFingerprint", "null destination accepted");
    const size_t n = std::strlen(destination.data());
    Expect(n + 1 <= length, "GetFingerprint", "copied past the length");
    CheckDocument(std::string(destination.data(), n), "GetFingerprint");
  }

  void CreateOrder(uint8_t param) {
    size_t slot = param % kMaxRecords;
    if (records[slot].record != nullptr) FreeOrder(static_cast<uint8_t>(slot));
    brenn_work_order* made = nullptr;
    const bool nullInstance = (param >> 2) == 1;
    const bool nullOut = (param >> 2) == 2;
    const int32_t code = t.createOrder(nullOut ? nullptr : &made, nullInstance ? nullptr : instance);
    if (nullOut || nullInstance || instance == nullptr) {
      Expect(code == -1, "CreateWorkOrder", "made a record without an instance or out pointer");
      return;
    }
    Expect(code == 0 && made != nullptr, "CreateWorkOrder", "code " + std::to_string(code));
    records[slot] = Record{};
    records[slot].record = made;
    attached = static_cast<int>(slot);
  }

  void SetStrings(Input& in, uint8_t param) {
    const size_t slot = param % kMaxRecords;
    std::string values[4];
    bool given[4];
    for (int i = 0; i < 4; ++i) {
      const uint8_t n = in.Byte();
      given[i] = n != 0xFF;
      values[i] = given[i] ? in.Bytes(n % 48) : std::string();
      values[i] = values[i].substr(0, std::strlen(values[i].c_str()));  // up to a NUL
    }
    const char* p[4];
    for (int i = 0; i < 4; ++i) p[i] = given[i] ? values[i].c_str() : nullptr;
    brenn_work_order* r = records[slot].record;
    const int32_t code = t.setStrings(r, p[0], p[1], p[2], p[3]);
    if (r == nullptr) {
      Expect(code == -1, "SetWorkOrderStrings", "null record");
      return;
    }
    Expect(code == 0, "SetWorkOrderStrings", "code " + std::to_string(code));
    for (int i = 0; i < 4; ++i) {
      if (!values[i].empty()) records[slot].strings[i] = values[i];
    }
    CheckGetters(slot);
  }

  void CheckGetters(size_t slot) {
    brenn_work_order* r = records[slot].record;
    for (int i = 0; i < 4; ++i) {
      const char* s = t.getters[i](r);
      const std::string& expected = records[slot].strings[i];
      if (r == nullptr || expected.empty()) {
        Expect(s == nullptr, "work-order getter", "string where none is stored");
      } else {
        Expect(s != nullptr && expected == s, "work-order getter", "stored string differs");
      }
    }
  }

  void FreeOrder(uint8_t param) {
    const size_t slot = param % kMaxRecords;
    brenn_work_order* r = records[slot].record;
    const int32_t code = t.freeOrder(r);
    Expect(code == (r == nullptr ? -1 : 0), "FreeWorkOrder", "code " + std::to_string(code));
    if (r == nullptr) return;
    records[slot] = Record{};
    if (attached == static_cast<int>(slot)) attached = -1;
  }

  void Destroy(uint8_t param) {
    brenn_result_info info = Marked();
    const bool nullPointer = (param & 3) == 0;
    const bool live = instance != nullptr;
    const int32_t code = t.destroy(nullPointer ? nullptr : &instance, &info);
    if (nullPointer || !live) {
      Expect(code == BRENN_RESULT_BAD_ARGUMENT, "DestroySigGen", "null instance");
      return;
    }
    Expect(code == BRENN_RESULT_OK && instance == nullptr, "DestroySigGen", "not destroyed");
    ExpectInfo(info, BRENN_RESULT_OK, "DestroySigGen");
    attached = -1;  // its record stays the host's, detached
    // Sometimes a new instance of the same format follows.
    if ((param >> 2) & 1) Create();
  }

  // A query by a name from the input: only the three names, in any ASCII
  // case, give a table, always the same one, and its fixed functions answer
  // as documented.
  void QueryByName(Input& in) {
    std::string name = in.Bytes(in.Byte() % 24);
    name = name.substr(0, std::strlen(name.c_str()));
    brenn_table_slot* table = HalvoModuleQueryInterface(name.c_str());
    std::string folded;
    for (char c : name) folded += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    brenn_table_slot* expected = nullptr;
    if (folded == "halvomoduleinterface") expected = HalvoModuleQueryInterface("HalvoModuleInterface");
    if (folded == "siggen") expected = HalvoModuleQueryInterface("siggen");
    if (folded == "workorder") expected = HalvoModuleQueryInterface("workorder");
    Expect(table == expected, "HalvoModuleQueryInterface", "table for a name");
    if (table == nullptr) return;
    Expect(table[0] == 0 && table[2] == 1 && table[3] == 128 && table[4] == 0, "table", "header");
    const auto oneOfInt =
        reinterpret_cast<brenn_int_of_int_fn>(table[BRENN_SLOT_HEADER_ONE_OF_INT]);
    const auto one = reinterpret_cast<brenn_int_fn>(table[BRENN_SLOT_HEADER_ONE]);
    Expect(oneOfInt(static_cast<int32_t>(in.U16())) == 1 && one() == 1, "table",
           "header functions");
    if (folded == "siggen") {
      Expect(reinterpret_cast<brenn_text_fn>(table[BRENN_SLOT_GET_DESCRIPTION])() ==
                 std::string("Brenn Feature Extractor"),
             "GetDescription", "text");
    } else if (folded == "workorder") {
      using ZeroOfTwo = brenn_int_of_two_ints_fn;
      const auto twoHundred =
          reinterpret_cast<brenn_int_fn>(table[BRENN_SLOT_WORKORDER_TWO_HUNDRED]);
      const auto zeroA = reinterpret_cast<ZeroOfTwo>(table[BRENN_SLOT_WORKORDER_ZERO_A]);
      const auto zeroB = reinterpret_cast<ZeroOfTwo>(table[BRENN_SLOT_WORKORDER_ZERO_B]);
      Expect(twoHundred() == 200 && zeroA(1, 2) == 0 && zeroB(3, 4) == 0, "work-order table",
             "fixed functions");
    }
  }

  void FreeAll() {
    brenn_result_info info;
    if (instance != nullptr) t.destroy(&instance, &info);
    for (size_t i = 0; i < kMaxRecords; ++i) {
      if (records[i].record != nullptr) t.freeOrder(records[i].record);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  Session s;
  s.rate = kRates[in.Byte() % (sizeof kRates / sizeof kRates[0])];
  s.channels = kChannels[in.Byte() % 16];
  const uint8_t bits = in.Byte();
  s.bits = bits < 0xC0 ? 16 : bits < 0xF0 ? 8 : static_cast<int32_t>(bits) - 0xF0 + 15;
  s.Create();
  int ends = 0;
  for (int call = 0; call < kMaxCalls && !in.Done(); ++call) {
    const uint8_t op = in.Byte();
    const uint8_t param = op >> 4;
    switch (op & 0xF) {
      case 0: case 1: case 2: s.Write(in, param); break;
      case 3: case 4:
        if (ends++ < kMaxEnds) s.End();
        break;
      case 5: s.Size(param); break;
      case 6: s.Get(in, param); break;
      case 7: s.CreateOrder(param); break;
      case 8: s.SetStrings(in, param); break;
      case 9: s.FreeOrder(param); break;
      case 10: s.CheckGetters(param % kMaxRecords); break;
      case 11: s.Destroy(param); break;
      case 12: s.Size(1); break;
      case 13: s.QueryByName(in); break;
      default: s.Write(in, 0); break;
    }
  }
  s.FreeAll();
  return 0;
}
