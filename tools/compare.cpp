// brenn compare: how alike two fingerprints are, and at which time offset.
//
// The measure (also described in the README):
// - the first 4 blocks of a fingerprint are warm-up blocks: their analysis
//   windows reach back before the start of the audio, so they depend on where
//   the audio was cut. They are left out when both fingerprints have at
//   least 8 blocks;
// - every value j is scaled by a robust spread s_j, taken over all the
//   blocks of both fingerprints (warm-up blocks included): 1.4826 times the
//   median absolute deviation from the median, at least a floor (1% of the
//   median magnitude, and 1e-6), so that no value and no section dominates
//   by its units;
// - two blocks differ in value j by d_j = min(|a_j - b_j| / s_j, 2) / 2, a
//   number from 0 to 1 that stops growing at two spreads;
// - block similarity = 1 - the mean of d_j over the 79 values;
// - at offset k, block j of B is paired with block j + k of A; the score of
//   the offset is the mean block similarity over the overlapping pairs;
// - offsets are tried where the overlap has at least half the compared
//   blocks of the shorter fingerprint and at least 4 blocks (all of them when
//   it has fewer than 4); the best one gives the similarity, from 0 to 1.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/block_columns.h"
#include "tools/commands.h"
#include "tools/document_reader.h"
#include "tools/json.h"
#include "tools/module_host.h"

namespace {

const char kCompareHelp[] =
    "usage: brenn compare [OPTIONS] A B\n"
    "\n"
    "Compares two fingerprints and prints their similarity (0 to 1, 1 for the same\n"
    "blocks) and the time offset at which they match best. A and B are fingerprint\n"
    "documents or audio files (fingerprinted first with the module).\n"
    "\n"
    "The offset is the time into A at which B's audio starts (negative: A starts\n"
    "that much into B), in blocks of 0.743 s. The first 4 blocks of each are left\n"
    "out when both have at least 8; offsets are tried where at least half the\n"
    "remaining blocks of the shorter fingerprint, and at least 4 blocks, overlap.\n"
    "\n"
    "options:\n"
    "  --format text|json   text (default): 'name: value' lines; json: one object\n"
    "  --details            also the similarity of each of the four block sections\n"
    "                       and the five values that differ most (mean d, 0..1)\n"
    "  --module PATH        the module to load for audio inputs (default:\n"
    "                       libbrenn.so beside brenn)\n"
    "  -h, --help           this text\n"
    "\n"
    "examples:\n"
    "  brenn compare song.xml song-64k.mp3\n"
    "  brenn compare --format json a.flac b.flac\n"
    "\n"
    "exit status: 0 compared, 1 an input could not be read, 2 usage error\n";

constexpr double kSpreadScale = 1.4826;  // MAD to standard deviation for normal data
constexpr double kCapSpreads = 2.0;      // a value's difference stops counting beyond this
constexpr size_t kMinOverlap = 4;

struct Comparison {
  double similarity = 0;
  long offsetBlocks = 0;  // block j of B pairs with block j + offset of A
  size_t overlap = 0;
  double difference[kBlockValues] = {};  // mean d_j over the pairs at the best offset
};

double Median(std::vector<double>* v) {
  const size_t n = v->size();
  std::sort(v->begin(), v->end());
  return n % 2 == 1 ? (*v)[n / 2] : 0.5 * ((*v)[n / 2 - 1] + (*v)[n / 2]);
}

// Robust spread of every value over the blocks of both fingerprints.
void Spreads(const std::vector<FeatureBlock>& a, const std::vector<FeatureBlock>& b,
             double spread[kBlockValues]) {
  std::vector<double> x, dev;
  for (uint32_t j = 0; j < kBlockValues; ++j) {
    x.clear();
    for (const auto* set : {&a, &b})
      for (const FeatureBlock& block : *set)
        if (std::isfinite(block.values[j])) x.push_back(block.values[j]);
    if (x.empty()) {
      spread[j] = 1;
      continue;
    }
    const double median = Median(&x);
    dev.clear();
    for (double v : x) dev.push_back(std::fabs(v - median));
    const double mad = Median(&dev);
    spread[j] = std::max({kSpreadScale * mad, 0.01 * std::fabs(median), 1e-6});
  }
}

// With perValue set, each value's d_j is added to it.
double BlockSimilarity(const FeatureBlock& a, const FeatureBlock& b,
                       const double spread[kBlockValues], double* perValue = nullptr) {
  double sum = 0;
  for (uint32_t j = 0; j < kBlockValues; ++j) {
    const double x = a.values[j], y = b.values[j];
    double d;
    if (std::isfinite(x) && std::isfinite(y)) {
      d = std::min(std::fabs(x - y) / spread[j], kCapSpreads) / kCapSpreads;
    } else {
      d = std::memcmp(&a.values[j], &b.values[j], sizeof(float)) == 0 ? 0.0 : 1.0;
    }
    sum += d;
    if (perValue != nullptr) perValue[j] += d;
  }
  return 1.0 - sum / kBlockValues;
}

Comparison Compare(const std::vector<FeatureBlock>& fullA, const std::vector<FeatureBlock>& fullB) {
  Comparison best;
  // Dropping the same number of blocks from both leaves the offsets as they are.
  const size_t skip =
      std::min(fullA.size(), fullB.size()) >= kWarmUpBlocks + kMinOverlap ? kWarmUpBlocks : 0;
  const std::vector<FeatureBlock> a(fullA.begin() + long(std::min(skip, fullA.size())), fullA.end());
  const std::vector<FeatureBlock> b(fullB.begin() + long(std::min(skip, fullB.size())), fullB.end());
  const long na = long(a.size()), nb = long(b.size());
  if (na == 0 || nb == 0) return best;
  double spread[kBlockValues];
  Spreads(fullA, fullB, spread);
  const size_t shorter = size_t(std::min(na, nb));
  const size_t need = shorter < kMinOverlap ? shorter : std::max(kMinOverlap, (shorter + 1) / 2);
  bool found = false;
  for (long k = -(nb - 1); k <= na - 1; ++k) {
    const long first = std::max(0L, k), last = std::min(na, nb + k);  // blocks of A
    if (last - first < long(need)) continue;
    double sum = 0;
    for (long i = first; i < last; ++i) sum += BlockSimilarity(a[size_t(i)], b[size_t(i - k)], spread);
    const double score = sum / double(last - first);
    // Ties go to the smaller shift.
    if (!found || score > best.similarity ||
        (score == best.similarity && std::labs(k) < std::labs(best.offsetBlocks))) {
      best.similarity = score;
      best.offsetBlocks = k;
      best.overlap = size_t(last - first);
      found = true;
    }
  }
  if (found) {
    const long first = std::max(0L, best.offsetBlocks);
    for (long i = first; i < first + long(best.overlap); ++i)
      BlockSimilarity(a[size_t(i)], b[size_t(i - best.offsetBlocks)], spread, best.difference);
    for (double& d : best.difference) d /= double(best.overlap);
  }
  return best;
}

// Similarity of each section, and the values that differ most, at the best offset.
std::string Details(const Comparison& c, bool json) {
  std::string out;
  char text[160];
  for (const BlockSection& s : kBlockSections) {
    double sum = 0;
    for (uint32_t j = s.first; j < s.first + s.count; ++j) sum += c.difference[j];
    std::string key = s.name;
    for (char& ch : key) ch = ch == ' ' ? '_' : char(std::tolower(static_cast<unsigned char>(ch)));
    std::snprintf(text, sizeof text, json ? ",\"section_%s\":%.6f" : "section_%s: %.6f\n", key.c_str(),
                  1.0 - sum / s.count);
    out += text;
  }
  uint32_t order[kBlockValues];
  for (uint32_t j = 0; j < kBlockValues; ++j) order[j] = j;
  std::stable_sort(order, order + kBlockValues,
                   [&](uint32_t x, uint32_t y) { return c.difference[x] > c.difference[y]; });
  out += json ? ",\"most_different\":[" : "most_different:";
  for (int k = 0; k < 5; ++k) {
    std::snprintf(text, sizeof text, json ? "%s{\"value\":\"%s\",\"difference\":%.3f}" : "%s %s (%.3f)",
                  json ? (k > 0 ? "," : "") : (k > 0 ? "," : ""), kBlockColumns[order[k]].name,
                  c.difference[order[k]]);
    out += text;
  }
  out += json ? "]" : "\n";
  return out;
}

// A document, or an audio file fingerprinted through the module.
bool LoadInput(const std::string& path, const std::string& modulePath, ModuleHost* host,
               Fingerprint* fp, std::string* error) {
  std::string head;
  if (path != "-") {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
      *error = path + ": cannot open: " + std::strerror(errno);
      return false;
    }
    char buffer[16];
    const size_t n = std::fread(buffer, 1, sizeof buffer, f);
    std::fclose(f);
    head.assign(buffer, n);
  }
  if (path == "-" || LooksLikeDocument(head)) return ReadFingerprintFile(path, fp, error);

  if (host->library == nullptr) {
    std::string why;
    if (!LoadModule(modulePath.empty() ? ModulePathNextToProgram() : modulePath, host, &why)) {
      *error = why;
      return false;
    }
  }
  FingerprintOutcome outcome;
  std::string why;
  if (!FingerprintAudioFile(*host, path, FingerprintOptions(), &outcome, &why)) {
    *error = path + ": " + why;
    return false;
  }
  ReadFailure failure;
  if (!ParseFingerprintDocument(outcome.document, fp, &failure)) {
    *error = path + ": the module's document does not read back: " + failure.message;
    return false;
  }
  return true;
}

int Usage(const std::string& message) {
  std::fprintf(stderr, "brenn compare: %s\n(see brenn compare --help)\n", message.c_str());
  return 2;
}

std::string Number(double v, const char* format = "%.6f") {
  char text[40];
  std::snprintf(text, sizeof text, format, v);
  return text;
}

}  // namespace

int RunCompare(int argc, char** argv) {
  bool json = false, details = false;
  bool optionsDone = false;
  std::string modulePath;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (optionsDone || arg.empty() || arg[0] != '-' || arg == "-") {
      files.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsDone = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      std::fputs(kCompareHelp, stdout);
      return 0;
    }
    std::string name = arg, value;
    const size_t eq = arg.find('=');
    if (eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    } else if (arg == "--format" || arg == "--module") {
      if (i + 1 >= argc) return Usage("option " + arg + " needs a value");
      value = argv[++i];
    }
    if (arg == "--details") {
      details = true;
    } else if (name == "--format") {
      if (value != "text" && value != "json") return Usage("unknown format '" + value + "' (text or json)");
      json = value == "json";
    } else if (name == "--module") {
      modulePath = value;
    } else {
      return Usage("unknown option '" + arg + "'");
    }
  }
  if (files.size() != 2) return Usage("give exactly two inputs, A and B");
  if (files[0] == "-" && files[1] == "-") return Usage("only one input can be standard input");

  ModuleHost host;
  Fingerprint fp[2];
  int status = 0;
  for (int k = 0; k < 2; ++k) {
    std::string error;
    if (!LoadInput(files[size_t(k)], modulePath, &host, &fp[k], &error)) {
      std::fprintf(stderr, "brenn compare: %s\n", error.c_str());
      status = 1;
    }
  }
  UnloadModule(&host);
  if (status != 0) return status;

  const std::vector<FeatureBlock>& a = fp[0].blocks;
  const std::vector<FeatureBlock>& b = fp[1].blocks;
  const Comparison c = Compare(a, b);
  const double seconds = double(c.offsetBlocks) * kBlockHopSeconds;
  if (c.overlap < kMinOverlap)
    std::fprintf(stderr, "brenn compare: note: only %zu overlapping block%s; the similarity is a rough one\n",
                 c.overlap, c.overlap == 1 ? "" : "s");
  std::string out;
  if (json) {
    out = "{\"a\":" + JsonString(files[0]) + ",\"b\":" + JsonString(files[1]) +
          ",\"similarity\":" + Number(c.similarity) + ",\"offset_blocks\":" +
          std::to_string(c.offsetBlocks) + ",\"offset_s\":" + Number(seconds, "%.3f") +
          ",\"overlap_blocks\":" + std::to_string(c.overlap) + ",\"blocks_a\":" +
          std::to_string(a.size()) + ",\"blocks_b\":" + std::to_string(b.size()) +
          (details ? Details(c, true) : std::string()) + "}\n";
  } else {
    out = "similarity: " + Number(c.similarity) + "\n" +
          "offset_blocks: " + std::to_string(c.offsetBlocks) + "\n" +
          "offset_s: " + Number(seconds, "%.3f") + "\n" +
          "overlap_blocks: " + std::to_string(c.overlap) + "\n" +
          "blocks_a: " + std::to_string(a.size()) + "\n" +
          "blocks_b: " + std::to_string(b.size()) + "\n" + (details ? Details(c, false) : std::string());
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
