/*
 * Turns feature blocks into short vectors, keeps them in an hnswlib graph and finds the indexed
 * blocks nearest to a given one. A build runs LearnScaling, Start, AddTrack and Save; a saved file
 * comes back through Load, which maps it, runs CheckFile over it and lets MappedGraph point
 * hnswlib at the mapped bytes. Both routes fill the same scaling_ and graph_, so Nearest works
 * alike after either. BlockVector makes the vectors for indexing and for queries, and the two are
 * comparable only under the same scaling. Release ends either state, and its order matters because
 * a loaded graph borrows memory from the mapping.
 */
#include "host/library/candidate_index.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// hnswlib's vector paths prefetch the link after the last one of a full
// link list, reading 4 bytes past that list's allocation: harmless on a real
// heap (the read only forms a prefetch address), but AddressSanitizer reports
// it (and UndefinedBehaviorSanitizer the prefetch address, formed from the
// bytes after the list), so its builds take hnswlib's plain paths. GCC
// names AddressSanitizer with a macro, clang with a feature.
#if defined(__SANITIZE_ADDRESS__)
#define NO_MANUAL_VECTORIZATION
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NO_MANUAL_VECTORIZATION
#endif
#endif
#include <hnswlib/hnswlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace brenn {

namespace {

// Brings a median absolute deviation to the size of a standard deviation for normally distributed
// values.
constexpr double kSpreadScale = 1.4826;
constexpr float kClipSpreads = 3.0f;
constexpr size_t kLinks = 12;               // hnswlib's M
constexpr size_t kConstructionBreadth = 100;  // hnswlib's ef_construction

// Reorders the caller's vector and needs at least one value. For an even count it returns the
// upper of the two middle values, not their mean: {1, 2, 3, 4} gives index 2, so 3.
float Median(std::vector<float>* v) {
  const size_t n = v->size();
  std::nth_element(v->begin(), v->begin() + long(n / 2), v->end());
  return (*v)[n / 2];
}

// Eigenvectors of a symmetric matrix by cyclic Jacobi rotations; the columns
// of vectors come out sorted by falling eigenvalue.
void SymmetricEigen(std::vector<double> a, size_t n, std::vector<double>* values,
                    std::vector<double>* vectors) {
  std::vector<double> v(n * n, 0.0);
  for (size_t i = 0; i < n; ++i) v[i * n + i] = 1.0;
  // Each sweep rotates every pair (p, q) once, and a later rotation can refill an entry that an
  // earlier one had cleared, hence the repetition. The loop ends when the squares above the
  // diagonal sum to almost nothing, or after 60 sweeps at the latest.
  for (int sweep = 0; sweep < 60; ++sweep) {
    double off = 0;
    for (size_t p = 0; p < n; ++p)
      for (size_t q = p + 1; q < n; ++q) off += a[p * n + q] * a[p * n + q];
    if (off < 1e-22) break;
    for (size_t p = 0; p < n; ++p) {
      for (size_t q = p + 1; q < n; ++q) {
        const double apq = a[p * n + q];
        // Skips entries that are practically zero already; apq is the divisor in the next step.
        if (std::fabs(apq) < 1e-300) continue;
        const double theta = (a[q * n + q] - a[p * n + p]) / (2.0 * apq);
        // Takes the smaller of the two possible tangents, which keeps the rotation within 45
        // degrees. For the matrix {2, 1; 1, 2}, theta is 0, t is 1 and c = s = 0.707; the diagonal
        // becomes 1 and 3, and the sort below puts 3 first.
        const double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
        for (size_t k = 0; k < n; ++k) {
          const double akp = a[k * n + p], akq = a[k * n + q];
          a[k * n + p] = c * akp - s * akq;
          a[k * n + q] = s * akp + c * akq;
        }
        // The row pass has to work on the result of the column pass: together they apply the
        // rotation from both sides, which keeps the matrix symmetric and its eigenvalues
        // unchanged.
        for (size_t k = 0; k < n; ++k) {
          const double apk = a[p * n + k], aqk = a[q * n + k];
          a[p * n + k] = c * apk - s * aqk;
          a[q * n + k] = s * apk + c * aqk;
        }
        // Collects the rotations, so that the columns of v end up as the eigenvectors belonging to
        // the diagonal of a.
        for (size_t k = 0; k < n; ++k) {
          const double vkp = v[k * n + p], vkq = v[k * n + q];
          v[k * n + p] = c * vkp - s * vkq;
          v[k * n + q] = s * vkp + c * vkq;
        }
      }
    }
  }
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t x, size_t y) { return a[x * n + x] > a[y * n + y]; });
  values->assign(n, 0.0);
  vectors->assign(n * n, 0.0);
  for (size_t c = 0; c < n; ++c) {
    (*values)[c] = a[order[c] * n + order[c]];
    for (size_t k = 0; k < n; ++k) (*vectors)[k * n + c] = v[k * n + order[c]];
  }
}

// A value that is not finite becomes 0, the same as one lying on the median, so it pulls the
// vector neither way. With median 10 and spread 2, a value of 20 scales to 5 and is clipped to 3.
// The spread must not be zero, which LearnScaling and CheckScaling both ensure.
void Scaled(const VectorScaling& s, const FeatureBlock& block, float z[kBlockValues]) {
  for (uint32_t j = 0; j < kBlockValues; ++j) {
    const float x = block.values[j];
    z[j] = std::isfinite(x) ? std::clamp((x - s.median[j]) / s.spread[j], -kClipSpreads, kClipSpreads) : 0.0f;
  }
}

int64_t TrackOfLabel(size_t label) { return int64_t(label >> 20); }
uint32_t BlockOfLabel(size_t label) { return uint32_t(label & 0xFFFFF); }
// The block takes the low 20 bits and the track the bits above: track 3, block 5 gives 3 * 1048576
// + 5 = 3145733. A block number above 0xFFFFF would spill into the track, which is why
// IndexedBlocks stops there.
size_t Label(int64_t track, uint32_t block) { return size_t(track) << 20 | block; }

using Header = CandidateFileHeader;

// Rounds up to the next multiple of 64: 100 gives 128, while 64 and 0 stay as they are. Save and
// CheckLayout must use the same rounding, or the parts of the file are looked for in the wrong
// place.
size_t Align(size_t n) { return (n + 63) / 64 * 64; }

// hnswlib draws an element's level as -ln(u) / ln(M): above 32 only on a
// damaged file.
constexpr int64_t kMaxLevel = 32;
constexpr size_t kChecksumBytes = sizeof(uint64_t);

// r must lie between 1 and 63, since shifting a 64-bit value by 64 is undefined.
uint64_t Rotl(uint64_t x, int r) { return x << r | x >> (64 - r); }
// Copies the bytes instead of casting the pointer, because callers pass addresses with no promise
// of alignment.
uint64_t Read64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
uint32_t Read32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// XXH64 (seed 0), fed in pieces of any size.
class Checksum {
 public:
  // The result doesn't depend on how the data is cut into pieces. Bytes that don't fill a 32-byte
  // stripe wait in pending_, which holds fewer than 32 on return. Two pieces of 20 bytes: the
  // first waits whole, 12 bytes of the second complete the stripe, and the last 8 wait.
  void Add(const void* data, size_t size) {
    if (size == 0) return;
    const auto* p = static_cast<const unsigned char*>(data);
    total_ += size;
    if (pendingSize_ > 0) {
      const size_t take = std::min(size, sizeof pending_ - pendingSize_);
      std::memcpy(pending_ + pendingSize_, p, take);
      pendingSize_ += take;
      p += take;
      size -= take;
      if (pendingSize_ < sizeof pending_) return;
      Stripe(pending_);
      pendingSize_ = 0;
    }
    for (; size >= 32; p += 32, size -= 32) Stripe(p);
    std::memcpy(pending_, p, size);
    pendingSize_ = size;
  }

  // Works on copies of the state, so more data may be added afterwards. The lanes count only once
  // a full stripe has gone through them; shorter input is hashed from the pending bytes alone.
  uint64_t Value() const {
    uint64_t h = kP5;
    if (total_ >= 32) {
      h = Rotl(lanes_[0], 1) + Rotl(lanes_[1], 7) + Rotl(lanes_[2], 12) + Rotl(lanes_[3], 18);
      for (uint64_t lane : lanes_) h = (h ^ Round(0, lane)) * kP1 + kP4;
    }
    h += total_;
    const unsigned char* p = pending_;
    size_t n = pendingSize_;
    for (; n >= 8; p += 8, n -= 8) h = Rotl(h ^ Round(0, Read64(p)), 27) * kP1 + kP4;
    if (n >= 4) {
      h = Rotl(h ^ uint64_t(Read32(reinterpret_cast<const char*>(p))) * kP1, 23) * kP2 + kP3;
      p += 4;
      n -= 4;
    }
    for (; n > 0; ++p, --n) h = Rotl(h ^ *p * kP5, 11) * kP1;
    h ^= h >> 33;
    h *= kP2;
    h ^= h >> 29;
    h *= kP3;
    return h ^ h >> 32;
  }

 private:
  static constexpr uint64_t kP1 = 11400714785074694791ULL, kP2 = 14029467366897019727ULL,
                            kP3 = 1609587929392839161ULL, kP4 = 9650029242287828579ULL,
                            kP5 = 2870177450012600261ULL;
  static uint64_t Round(uint64_t acc, uint64_t input) { return Rotl(acc + input * kP2, 31) * kP1; }
  void Stripe(const unsigned char* p) {
    for (int i = 0; i < 4; ++i) lanes_[i] = Round(lanes_[i], Read64(p + 8 * i));
  }

  uint64_t lanes_[4] = {kP1 + kP2, kP2, 0, 0 - kP1};
  unsigned char pending_[32] = {};
  size_t pendingSize_ = 0;
  uint64_t total_ = 0;
};

// A file written through the checksum; the first failed write sticks.
class ChecksumWriter {
 public:
  explicit ChecksumWriter(FILE* f) : f_(f) {}
  // After a failed write nothing more is written, and Finish reports the failure. The early return
  // for size 0 also lets Save pass the list pointer of an element that has no upper links.
  void Put(const void* data, size_t size) {
    if (size == 0) return;
    sum_.Add(data, size);
    ok_ = ok_ && std::fwrite(data, 1, size, f_) == size;
  }
  // Takes at most 64 bytes, the size of the array; padding up to a multiple of 64 never needs more
  // than 63.
  void Zeros(size_t size) {
    static const char zeros[64] = {};
    Put(zeros, size);
  }
  // Appends the checksum of everything put so far.
  bool Finish() {
    const uint64_t value = sum_.Value();
    return ok_ && std::fwrite(&value, sizeof value, 1, f_) == 1;
  }

 private:
  FILE* f_;
  Checksum sum_;
  bool ok_ = true;
};

// Where the parts of a file lie; valid once CheckLayout passed.
struct Layout {
  size_t level0Start = 0;
  size_t linkStart = 0;
  size_t linkEnd = 0;  // the checksum follows
  size_t linksPerElement = 0;  // bytes of one upper-level link list
};

// The file's identity: refused as "another version" so that it is rebuilt.
std::string CheckIdentity(const Header& h) {
  if (std::memcmp(h.magic, kCandidateFileMagic, sizeof kCandidateFileMagic) != 0)
    return "not a candidate index";
  if (h.version != kCandidateFileVersion || h.dims != uint32_t(kCandidateDims) || h.stride != kCandidateStride)
    return "a candidate index of another version (" + std::to_string(h.version) + "; this brenn reads version " +
           std::to_string(kCandidateFileVersion) + ")";
  return "";
}

// Works out the layout from this build's constants and requires the header to agree, so later code
// can use the header's sizes as offsets. With 12 links, level 0 allows 24 neighbours: the vector
// starts at 24 * 4 + 4 = 100, the label follows 16 floats later at 164, and with an 8-byte label
// an element takes 172 bytes.
std::string CheckLayout(const Header& h, size_t fileSize, Layout* layout) {
  const size_t maxM0 = 2 * kLinks;
  if (h.M != kLinks || h.maxM != kLinks || h.maxM0 != maxM0)
    return "link counts " + std::to_string(h.M) + "/" + std::to_string(h.maxM) + "/" + std::to_string(h.maxM0) +
           ", this brenn builds " + std::to_string(kLinks) + "/" + std::to_string(kLinks) + "/" +
           std::to_string(maxM0);
  const size_t offsetData = maxM0 * 4 + 4;
  const size_t labelOffset = offsetData + kCandidateDims * sizeof(float);
  if (h.offsetData != offsetData) return "data offset " + std::to_string(h.offsetData) + ", not " + std::to_string(offsetData);
  if (h.labelOffset != labelOffset)
    return "label offset " + std::to_string(h.labelOffset) + ", not " + std::to_string(labelOffset);
  if (h.sizeDataPerElement != labelOffset + sizeof(size_t))
    return "element size " + std::to_string(h.sizeDataPerElement) + ", not " +
           std::to_string(labelOffset + sizeof(size_t));
  // Has to come before the element count is multiplied by the element size below: with this limit
  // the product fits in 64 bits.
  if (h.elements > UINT32_MAX) return std::to_string(h.elements) + " elements, more than an index holds";
  if (!std::isfinite(h.mult) || h.mult <= 0) return "level factor out of range";
  if (h.elements == 0 ? h.maxLevel != -1 : (h.maxLevel < 0 || h.maxLevel > kMaxLevel || h.enterPoint >= h.elements))
    return "top level " + std::to_string(h.maxLevel) + " or entry point " + std::to_string(h.enterPoint) +
           " out of range for " + std::to_string(h.elements) + " elements";
  layout->level0Start = Align(sizeof(Header));
  layout->linkStart = layout->level0Start + Align(size_t(h.elements) * size_t(h.sizeDataPerElement));
  layout->linksPerElement = kLinks * 4 + 4;
  // The first test guards the subtraction in the second, which would wrap around for a file that
  // is too short.
  if (fileSize < layout->linkStart + kChecksumBytes || fileSize - layout->linkStart - kChecksumBytes != h.linkBytes)
    return "file size " + std::to_string(fileSize) + " does not match its " + std::to_string(h.elements) +
           " elements and " + std::to_string(h.linkBytes) + " link bytes";
  layout->linkEnd = layout->linkStart + size_t(h.linkBytes);
  return "";
}

// The scaling LearnScaling gives: finite medians, positive spreads, centres
// within the clip and axes of unit length, so that every block's vector is
// finite and no search distance is NaN.
std::string CheckScaling(const VectorScaling& s) {
  // The range tests are written as negated comparisons so that a NaN, for which every comparison
  // is false, is refused too.
  for (uint32_t j = 0; j < kBlockValues; ++j) {
    if (!std::isfinite(s.median[j]) || !(std::fabs(s.centre[j]) <= kClipSpreads) ||
        !(s.spread[j] > 0 && s.spread[j] < INFINITY))
      return "scaling of value " + std::to_string(j) + " out of range";
    for (int c = 0; c < kCandidateDims; ++c)
      if (!(std::fabs(s.axes[c][j]) <= 1.0f)) return "axis " + std::to_string(c) + " out of range";
  }
  return "";
}

// The upper-level link lists of every element: their levels and where they start.
struct LinkLists {
  std::vector<int> levels;
  std::vector<const char*> lists;  // null for level 0
};

// Walks the variable-length lists once, since an element's list can be found only by passing all
// those before it. at never moves past linkEnd, so the subtractions here can't wrap.
std::string ReadLinkLists(const Header& h, const char* base, const Layout& layout, LinkLists* out) {
  out->levels.assign(size_t(h.elements), 0);
  out->lists.assign(size_t(h.elements), nullptr);
  size_t at = layout.linkStart;
  for (size_t i = 0; i < h.elements; ++i) {
    if (layout.linkEnd - at < 4) return "the link lists end at element " + std::to_string(i);
    const uint32_t size = Read32(base + at);
    at += 4;
    // The byte count gives the level: one upper-level list takes 12 * 4 + 4 = 52 bytes, so 104
    // means level 2, while 60 is refused. The level is capped by the header's top level and the
    // bytes must still lie within the link part.
    if (size % layout.linksPerElement != 0 || size / layout.linksPerElement > uint64_t(h.maxLevel) ||
        layout.linkEnd - at < size)
      return "element " + std::to_string(i) + " has " + std::to_string(size) + " bytes of upper links";
    out->levels[i] = int(size / layout.linksPerElement);
    out->lists[i] = size > 0 ? base + at : nullptr;
    at += size;
  }
  if (at != layout.linkEnd) return std::to_string(layout.linkEnd - at) + " bytes after the link lists";
  // A search starts at the entry point on the top level, so that element must have a list there.
  // The index is in range because CheckLayout has compared it with the element count.
  if (h.elements > 0 && out->levels[h.enterPoint] != int(h.maxLevel))
    return "the entry point is not on the top level";
  return "";
}

// One link list: its count within the level's maximum, every neighbour an
// element that reaches the list's level.
std::string CheckList(const char* list, size_t maxCount, int level, size_t element, const LinkLists& links) {
  const uint32_t count = Read32(list);
  if (count > maxCount)
    return "element " + std::to_string(element) + " has " + std::to_string(count) + " neighbours on level " +
           std::to_string(level) + ", at most " + std::to_string(maxCount);
  for (uint32_t k = 0; k < count; ++k) {
    const uint32_t id = Read32(list + 4 + 4 * size_t(k));
    if (id >= links.levels.size() || links.levels[id] < level)
      return "element " + std::to_string(element) + " links to element " + std::to_string(id) + " on level " +
             std::to_string(level) + " (" + std::to_string(links.levels.size()) + " elements)";
  }
  return "";
}

// Needs the levels from ReadLinkLists for all elements beforehand, since a link may point to a
// later element. Level 1 is the first of an element's upper lists, hence level - 1 in the offset.
std::string CheckElements(const Header& h, const char* base, const Layout& layout, const LinkLists& links) {
  for (size_t i = 0; i < h.elements; ++i) {
    const char* record = base + layout.level0Start + i * size_t(h.sizeDataPerElement);
    std::string why = CheckList(record, size_t(h.maxM0), 0, i, links);
    for (int level = 1; why.empty() && level <= links.levels[i]; ++level)
      why = CheckList(links.lists[i] + size_t(level - 1) * layout.linksPerElement, size_t(h.maxM), level, i, links);
    if (!why.empty()) return why;
    float v[kCandidateDims];
    std::memcpy(v, record + h.offsetData, sizeof v);
    for (float x : v)
      if (!std::isfinite(x)) return "element " + std::to_string(i) + " has a value that is not finite";
  }
  return "";
}

// Why the mapped file cannot be used, or "".
std::string CheckFile(const char* base, size_t size, Layout* layout, LinkLists* links) {
  if (size < Align(sizeof(Header)) + kChecksumBytes) return "not a candidate index (too short)";
  Header h;
  std::memcpy(&h, base, sizeof h);
  std::string why = CheckIdentity(h);
  if (!why.empty()) return why;
  if (CandidateChecksum(base, size - kChecksumBytes) != Read64(reinterpret_cast<const unsigned char*>(base) + size - kChecksumBytes))
    return "the candidate index is damaged (its checksum does not match)";
  why = CheckLayout(h, size, layout);
  if (why.empty()) why = CheckScaling(h.scaling);
  if (why.empty()) why = ReadLinkLists(h, base, *layout, links);
  if (why.empty()) why = CheckElements(h, base, *layout, *links);
  return why.empty() ? why : "the candidate index is damaged (" + why + ")";
}

}  // namespace

uint64_t CandidateChecksum(const void* data, size_t size) {
  Checksum sum;
  sum.Add(data, size);
  return sum.Value();
}

// Leaves bytes too short to hold a checksum unchanged.
void SealCandidateFile(std::string* bytes) {
  if (bytes->size() < kChecksumBytes) return;
  const uint64_t value = CandidateChecksum(bytes->data(), bytes->size() - kChecksumBytes);
  std::memcpy(&(*bytes)[bytes->size() - kChecksumBytes], &value, sizeof value);
}

// space is declared before hnsw and so destroyed after it, as the graph keeps a pointer into the
// space for its distance function. mapped tells Release that the graph's data isn't heap memory of
// its own.
struct CandidateIndex::Graph {
  Graph() : space(kCandidateDims) {}
  hnswlib::L2Space space;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> hnsw;
  bool mapped = false;
};

VectorScaling LearnScaling(const std::vector<FeatureBlock>& sample) {
  VectorScaling s;
  std::vector<float> x, dev;
  for (uint32_t j = 0; j < kBlockValues; ++j) {
    x.clear();
    for (const FeatureBlock& b : sample)
      if (std::isfinite(b.values[j])) x.push_back(b.values[j]);
    // No block has a finite value here: the median stays 0 and the spread becomes 1, so that
    // scaling never divides by zero.
    if (x.empty()) {
      s.spread[j] = 1;
      continue;
    }
    const float median = Median(&x);
    dev.clear();
    for (float v : x) dev.push_back(std::fabs(v - median));
    const double mad = Median(&dev);
    s.median[j] = median;
    // The two floors keep a nearly constant value from being blown up by a tiny spread. If more
    // than half the values are 4, the deviation is 0 and the spread is 1% of the median, 0.04. For
    // {1, 2, 3, 4, 100} the median is 3, the deviation 1 and the spread 1.4826, so the outlier
    // hardly matters.
    s.spread[j] = float(std::max({kSpreadScale * mad, 0.01 * std::fabs(median), 1e-6}));
  }
  // Principal axes of the scaled, clipped values.
  const size_t n = kBlockValues;
  std::vector<double> mean(n, 0.0), cov(n * n, 0.0);
  float z[kBlockValues];
  for (const FeatureBlock& b : sample) {
    Scaled(s, b, z);
    for (size_t i = 0; i < n; ++i) mean[i] += z[i];
  }
  for (double& m : mean) m /= double(std::max<size_t>(sample.size(), 1));
  // A second pass, because the deviations need the finished means. The sums aren't divided by the
  // sample size: that would scale all eigenvalues alike and change neither the axes nor their
  // order.
  for (const FeatureBlock& b : sample) {
    Scaled(s, b, z);
    for (size_t i = 0; i < n; ++i) {
      const double di = z[i] - mean[i];
      for (size_t k = i; k < n; ++k) cov[i * n + k] += di * (z[k] - mean[k]);
    }
  }
  // The loop above filled just the upper triangle; SymmetricEigen rotates whole rows and columns
  // and needs both halves.
  for (size_t i = 0; i < n; ++i)
    for (size_t k = 0; k < i; ++k) cov[i * n + k] = cov[k * n + i];
  std::vector<double> values, vectors;
  SymmetricEigen(cov, n, &values, &vectors);
  for (size_t i = 0; i < n; ++i) s.centre[i] = float(mean[i]);
  for (int c = 0; c < kCandidateDims; ++c)
    for (size_t k = 0; k < n; ++k) s.axes[c][k] = float(vectors[k * n + size_t(c)]);
  return s;
}

void BlockVector(const VectorScaling& s, const FeatureBlock& block, float out[kCandidateDims]) {
  float z[kBlockValues];
  Scaled(s, block, z);
  for (int c = 0; c < kCandidateDims; ++c) {
    float sum = 0;
    for (uint32_t j = 0; j < kBlockValues; ++j) sum += (z[j] - s.centre[j]) * s.axes[c][j];
    out[c] = sum;
  }
}

// A track of 14 blocks gives 4, 8 and 12. One with fewer than 8 blocks starts at 0, so that a
// short track still gets an entry: 7 blocks give 0 and 4.
std::vector<uint32_t> IndexedBlocks(size_t blockCount) {
  std::vector<uint32_t> blocks;
  const size_t first = blockCount >= 8 ? 4 : 0;
  for (size_t b = first; b < blockCount && b <= 0xFFFFF; b += kCandidateStride) blocks.push_back(uint32_t(b));
  return blocks;
}

CandidateIndex::CandidateIndex() = default;
CandidateIndex::~CandidateIndex() { Release(); }

// hnswlib's destructor frees the level-0 memory and the upper lists of the elements it counts. For
// a mapped graph both are taken from it first, as they were never allocated. The mapping goes
// last, after the graph that points into it. scaling_ and coverage_ keep their values, so they
// describe an index only while Ready() is true.
void CandidateIndex::Release() {
  if (graph_ && graph_->mapped && graph_->hnsw) {
    // The level-0 data and the upper link lists live in the mapping.
    auto& h = *graph_->hnsw;
    h.data_level0_memory_ = nullptr;
    h.cur_element_count = 0;
  }
  graph_.reset();
  if (map_ != nullptr) munmap(map_, mapSize_);
  map_ = nullptr;
  mapSize_ = 0;
}

// capacity counts indexed blocks, not tracks: a track of 100 blocks needs 24. hnswlib throws from
// addPoint when the graph is full.
void CandidateIndex::Start(const VectorScaling& scaling, size_t capacity) {
  Release();
  scaling_ = scaling;
  graph_ = std::make_unique<Graph>();
  graph_->hnsw = std::make_unique<hnswlib::HierarchicalNSW<float>>(&graph_->space, std::max<size_t>(capacity, 1),
                                                                   kLinks, kConstructionBreadth);
  graph_->hnsw->setEf(kCandidateSearchBreadth);
}

// Start must have run. Threads may share the call because the vector is local, scaling_ is only
// read and addPoint does its own locking.
void CandidateIndex::AddTrack(int64_t trackId, const std::vector<FeatureBlock>& blocks) {
  float v[kCandidateDims];
  for (uint32_t b : IndexedBlocks(blocks.size())) {
    BlockVector(scaling_, blocks[b], v);
    graph_->hnsw->addPoint(v, Label(trackId, b));
  }
}

size_t CandidateIndex::Size() const { return graph_ ? graph_->hnsw->cur_element_count : 0; }

bool CandidateIndex::Save(const std::string& path, const CandidateCoverage& coverage, std::string* error) {
  const auto& h = *graph_->hnsw;
  Header header{};
  std::memcpy(header.magic, kCandidateFileMagic, sizeof kCandidateFileMagic);
  header.version = kCandidateFileVersion;
  header.dims = kCandidateDims;
  header.stride = kCandidateStride;
  std::memcpy(header.libraryId, coverage.libraryId.data(),
              std::min(coverage.libraryId.size(), sizeof header.libraryId));
  header.coveredMaxId = coverage.maxId;
  header.coveredRows = coverage.rows;
  header.coveredHash = coverage.rowHash;
  header.elements = h.cur_element_count;
  header.sizeDataPerElement = h.size_data_per_element_;
  header.labelOffset = h.label_offset_;
  header.offsetData = h.offsetData_;
  header.maxM = h.maxM_;
  header.maxM0 = h.maxM0_;
  header.M = h.M_;
  header.efConstruction = h.ef_construction_;
  header.maxLevel = h.maxlevel_;
  header.enterPoint = h.enterpoint_node_;
  header.mult = h.mult_;
  header.scaling = scaling_;
  // The header is written first, so the link bytes are summed in advance, by the same rule as the
  // write loop below. An element on level 0 costs 4 bytes, one on level 2 costs 4 + 2 * 52 = 108.
  // If the two loops differ, CheckLayout refuses the file.
  uint64_t linkBytes = 0;
  for (size_t i = 0; i < h.cur_element_count; ++i)
    linkBytes += 4 + (h.element_levels_[i] > 0 ? h.size_links_per_element_ * size_t(h.element_levels_[i]) : 0);
  header.linkBytes = linkBytes;

  // The process id keeps two processes that save the same index from writing into one temporary
  // file.
  const std::string temp = path + ".tmp-" + std::to_string(getpid());
  FILE* f = std::fopen(temp.c_str(), "wb");
  if (f == nullptr) {
    *error = "cannot write " + temp + ": " + std::strerror(errno);
    return false;
  }
  ChecksumWriter out(f);
  out.Put(&header, sizeof header);
  out.Zeros(Align(sizeof header) - sizeof header);
  const size_t level0 = h.cur_element_count * h.size_data_per_element_;
  out.Put(h.data_level0_memory_, level0);
  out.Zeros(Align(level0) - level0);
  for (size_t i = 0; i < h.cur_element_count; ++i) {
    const uint32_t size =
        h.element_levels_[i] > 0 ? uint32_t(h.size_links_per_element_ * size_t(h.element_levels_[i])) : 0;
    out.Put(&size, 4);
    out.Put(h.linkLists_[i], size);
  }
  bool ok = out.Finish();
  // The data is forced to disk before the rename, so that the final name doesn't come to stand for
  // a half-written file after a crash. ok stands last in these lines so that the file is flushed
  // and closed even after an earlier failure.
  ok = std::fflush(f) == 0 && fsync(fileno(f)) == 0 && ok;
  ok = std::fclose(f) == 0 && ok;
  if (ok) ok = std::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    std::remove(temp.c_str());
    return false;
  }
  coverage_ = coverage;
  return true;
}

namespace {

// An hnswlib graph over a checked mapped file: the level-0 records and the
// upper link lists stay in the mapping (CandidateIndex::Release hands them
// back before the graph is destroyed).
std::unique_ptr<hnswlib::HierarchicalNSW<float>> MappedGraph(hnswlib::L2Space* space, const Header& header,
                                                             const char* base, const Layout& layout,
                                                             const LinkLists& links) {
  // Fills in by hand the fields a search uses. The result is for searching only; AddTrack needs a
  // graph made by Start.
  auto graph = std::make_unique<hnswlib::HierarchicalNSW<float>>(space);
  auto& h = *graph;
  h.max_elements_ = std::max<size_t>(header.elements, 1);
  h.cur_element_count = 0;
  h.size_data_per_element_ = header.sizeDataPerElement;
  h.label_offset_ = header.labelOffset;
  h.offsetData_ = header.offsetData;
  h.offsetLevel0_ = 0;
  h.maxlevel_ = int(header.maxLevel);
  h.enterpoint_node_ = hnswlib::tableint(header.enterPoint);
  h.maxM_ = header.maxM;
  h.maxM0_ = header.maxM0;
  h.M_ = header.M;
  h.mult_ = header.mult;
  h.ef_construction_ = header.efConstruction;
  h.data_size_ = space->get_data_size();
  h.fstdistfunc_ = space->get_dist_func();
  h.dist_func_param_ = space->get_dist_func_param();
  h.size_links_per_element_ = layout.linksPerElement;
  h.size_links_level0_ = header.maxM0 * 4 + 4;
  h.revSize_ = 1.0 / h.mult_;
  h.num_deleted_ = 0;
  h.visited_list_pool_ = new hnswlib::VisitedListPool(1, h.max_elements_);
  // Only this array of pointers is allocated, with calloc because hnswlib releases it with free;
  // the lists it points to stay in the mapping.
  h.linkLists_ = static_cast<char**>(std::calloc(h.max_elements_, sizeof(void*)));
  h.element_levels_.assign(h.max_elements_, 0);
  for (size_t i = 0; i < header.elements; ++i) {
    h.element_levels_[i] = links.levels[i];
    h.linkLists_[i] = const_cast<char*>(links.lists[i]);
  }
  h.data_level0_memory_ = const_cast<char*>(base + layout.level0Start);
  // The count is set after everything that can throw. Until then the destructor finds no elements
  // whose lists it would try to free.
  h.cur_element_count = header.elements;
  h.setEf(kCandidateSearchBreadth);
  return graph;
}

}  // namespace

bool CandidateIndex::Load(const std::string& path, std::string* error) {
  Release();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  // Catches an empty file before mmap, which fails for a length of 0.
  if (fstat(fd, &st) != 0 || size_t(st.st_size) < Align(sizeof(Header)) + kChecksumBytes) {
    close(fd);
    *error = path + ": not a candidate index (too short)";
    return false;
  }
  mapSize_ = size_t(st.st_size);
  // hnswlib takes pointers to writable memory. In a private mapping a write would change this
  // process's copy of the page and not the file.
  map_ = mmap(nullptr, mapSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
  close(fd);
  if (map_ == MAP_FAILED) {
    // MAP_FAILED isn't null, so without this Release would try to unmap it.
    map_ = nullptr;
    *error = path + ": cannot map: " + std::strerror(errno);
    return false;
  }
  const char* base = static_cast<const char*>(map_);
  Layout layout;
  LinkLists links;
  // Runs before anything is taken from the file, so a refused file leaves scaling_ and coverage_
  // untouched.
  const std::string why = CheckFile(base, mapSize_, &layout, &links);
  if (!why.empty()) {
    Release();
    *error = path + ": " + why;
    return false;
  }
  Header header;
  std::memcpy(&header, base, sizeof header);
  scaling_ = header.scaling;
  // An id of the full 32 characters has no NUL after it, so the length is bounded by the field.
  coverage_.libraryId.assign(header.libraryId, strnlen(header.libraryId, sizeof header.libraryId));
  coverage_.maxId = header.coveredMaxId;
  coverage_.rows = header.coveredRows;
  coverage_.rowHash = header.coveredHash;
  graph_ = std::make_unique<Graph>();
  graph_->hnsw = MappedGraph(&graph_->space, header, base, layout, links);
  graph_->mapped = true;
  return true;
}

// May return fewer than k hits, and none when no index is ready. The search is approximate: a near
// block can be missed.
std::vector<CandidateHit> CandidateIndex::Nearest(const FeatureBlock& block, size_t k) const {
  std::vector<CandidateHit> hits;
  if (!graph_ || graph_->hnsw->cur_element_count == 0) return hits;
  float v[kCandidateDims];
  BlockVector(scaling_, block, v);
  auto queue = graph_->hnsw->searchKnn(v, k);
  hits.resize(queue.size());
  // The queue has the farthest hit on top, so the result is filled from the back: distances popped
  // as 9, 4, 1 end up as 1, 4, 9.
  for (size_t i = queue.size(); i-- > 0;) {
    hits[i] = {TrackOfLabel(queue.top().second), BlockOfLabel(queue.top().second), queue.top().first};
    queue.pop();
  }
  return hits;
}

}  // namespace brenn
