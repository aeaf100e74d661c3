#include "host/library/candidate_index.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// hnswlib's vector paths prefetch the link after the last one of a full
// link list, reading 4 bytes past that list's allocation: harmless on a real
// heap (the read only forms a prefetch address), but AddressSanitizer reports
// it, so its builds take hnswlib's plain paths.
#if defined(__SANITIZE_ADDRESS__)
#define NO_MANUAL_VECTORIZATION
#endif
#include <hnswlib/hnswlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace brenn {

namespace {

constexpr double kSpreadScale = 1.4826;
constexpr float kClipSpreads = 3.0f;
constexpr size_t kLinks = 12;               // hnswlib's M
constexpr size_t kConstructionBreadth = 100;  // hnswlib's ef_construction
constexpr char kMagic[8] = {'B', 'R', 'N', 'C', 'A', 'N', 'D', '1'};
constexpr uint32_t kFormatVersion = 1;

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
  for (int sweep = 0; sweep < 60; ++sweep) {
    double off = 0;
    for (size_t p = 0; p < n; ++p)
      for (size_t q = p + 1; q < n; ++q) off += a[p * n + q] * a[p * n + q];
    if (off < 1e-22) break;
    for (size_t p = 0; p < n; ++p) {
      for (size_t q = p + 1; q < n; ++q) {
        const double apq = a[p * n + q];
        if (std::fabs(apq) < 1e-300) continue;
        const double theta = (a[q * n + q] - a[p * n + p]) / (2.0 * apq);
        const double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
        for (size_t k = 0; k < n; ++k) {
          const double akp = a[k * n + p], akq = a[k * n + q];
          a[k * n + p] = c * akp - s * akq;
          a[k * n + q] = s * akp + c * akq;
        }
        for (size_t k = 0; k < n; ++k) {
          const double apk = a[p * n + k], aqk = a[q * n + k];
          a[p * n + k] = c * apk - s * aqk;
          a[q * n + k] = s * apk + c * aqk;
        }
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

void Scaled(const VectorScaling& s, const FeatureBlock& block, float z[kBlockValues]) {
  for (uint32_t j = 0; j < kBlockValues; ++j) {
    const float x = block.values[j];
    z[j] = std::isfinite(x) ? std::clamp((x - s.median[j]) / s.spread[j], -kClipSpreads, kClipSpreads) : 0.0f;
  }
}

int64_t TrackOfLabel(size_t label) { return int64_t(label >> 20); }
uint32_t BlockOfLabel(size_t label) { return uint32_t(label & 0xFFFFF); }
size_t Label(int64_t track, uint32_t block) { return size_t(track) << 20 | block; }

struct Header {
  char magic[8];
  uint32_t version;
  uint32_t dims;
  uint32_t stride;
  uint32_t pad;
  char libraryId[48];
  int64_t coveredMaxId;
  uint64_t elements;
  uint64_t sizeDataPerElement, labelOffset, offsetData, maxM, maxM0, M, efConstruction;
  int64_t maxLevel;
  uint64_t enterPoint;
  double mult;
  uint64_t linkBytes;  // bytes of the upper-layer link lists after the level-0 data
  VectorScaling scaling;
};

size_t Align(size_t n) { return (n + 63) / 64 * 64; }

}  // namespace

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
    if (x.empty()) {
      s.spread[j] = 1;
      continue;
    }
    const float median = Median(&x);
    dev.clear();
    for (float v : x) dev.push_back(std::fabs(v - median));
    const double mad = Median(&dev);
    s.median[j] = median;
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
  for (const FeatureBlock& b : sample) {
    Scaled(s, b, z);
    for (size_t i = 0; i < n; ++i) {
      const double di = z[i] - mean[i];
      for (size_t k = i; k < n; ++k) cov[i * n + k] += di * (z[k] - mean[k]);
    }
  }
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

std::vector<uint32_t> IndexedBlocks(size_t blockCount) {
  std::vector<uint32_t> blocks;
  const size_t first = blockCount >= 8 ? 4 : 0;
  for (size_t b = first; b < blockCount && b <= 0xFFFFF; b += kCandidateStride) blocks.push_back(uint32_t(b));
  return blocks;
}

CandidateIndex::CandidateIndex() = default;
CandidateIndex::~CandidateIndex() { Release(); }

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

void CandidateIndex::Start(const VectorScaling& scaling, size_t capacity) {
  Release();
  scaling_ = scaling;
  graph_ = std::make_unique<Graph>();
  graph_->hnsw = std::make_unique<hnswlib::HierarchicalNSW<float>>(&graph_->space, std::max<size_t>(capacity, 1),
                                                                   kLinks, kConstructionBreadth);
  graph_->hnsw->setEf(kCandidateSearchBreadth);
}

void CandidateIndex::AddTrack(int64_t trackId, const std::vector<FeatureBlock>& blocks) {
  float v[kCandidateDims];
  for (uint32_t b : IndexedBlocks(blocks.size())) {
    BlockVector(scaling_, blocks[b], v);
    graph_->hnsw->addPoint(v, Label(trackId, b));
  }
}

size_t CandidateIndex::Size() const { return graph_ ? graph_->hnsw->cur_element_count : 0; }

bool CandidateIndex::Save(const std::string& path, const std::string& libraryId, int64_t coveredMaxId,
                          std::string* error) {
  const auto& h = *graph_->hnsw;
  Header header{};
  std::memcpy(header.magic, kMagic, sizeof kMagic);
  header.version = kFormatVersion;
  header.dims = kCandidateDims;
  header.stride = kCandidateStride;
  std::snprintf(header.libraryId, sizeof header.libraryId, "%s", libraryId.c_str());
  header.coveredMaxId = coveredMaxId;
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
  uint64_t linkBytes = 0;
  for (size_t i = 0; i < h.cur_element_count; ++i)
    linkBytes += 4 + (h.element_levels_[i] > 0 ? h.size_links_per_element_ * size_t(h.element_levels_[i]) : 0);
  header.linkBytes = linkBytes;

  const std::string temp = path + ".tmp-" + std::to_string(getpid());
  FILE* f = std::fopen(temp.c_str(), "wb");
  if (f == nullptr) {
    *error = "cannot write " + temp + ": " + std::strerror(errno);
    return false;
  }
  static const char zeros[64] = {};
  bool ok = std::fwrite(&header, sizeof header, 1, f) == 1;
  ok = ok && std::fwrite(zeros, 1, Align(sizeof header) - sizeof header, f) == Align(sizeof header) - sizeof header;
  const size_t level0 = h.cur_element_count * h.size_data_per_element_;
  ok = ok && std::fwrite(h.data_level0_memory_, 1, level0, f) == level0;
  ok = ok && std::fwrite(zeros, 1, Align(level0) - level0, f) == Align(level0) - level0;
  for (size_t i = 0; ok && i < h.cur_element_count; ++i) {
    const uint32_t size =
        h.element_levels_[i] > 0 ? uint32_t(h.size_links_per_element_ * size_t(h.element_levels_[i])) : 0;
    ok = std::fwrite(&size, 4, 1, f) == 1 && (size == 0 || std::fwrite(h.linkLists_[i], 1, size, f) == size);
  }
  ok = std::fflush(f) == 0 && fsync(fileno(f)) == 0 && ok;
  ok = std::fclose(f) == 0 && ok;
  if (ok) ok = std::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    std::remove(temp.c_str());
    return false;
  }
  libraryId_ = libraryId;
  coveredMaxId_ = coveredMaxId;
  return true;
}

bool CandidateIndex::Load(const std::string& path, std::string* error) {
  Release();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || size_t(st.st_size) < Align(sizeof(Header))) {
    close(fd);
    *error = path + ": not a candidate index (too short)";
    return false;
  }
  mapSize_ = size_t(st.st_size);
  map_ = mmap(nullptr, mapSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
  close(fd);
  if (map_ == MAP_FAILED) {
    map_ = nullptr;
    *error = path + ": cannot map: " + std::strerror(errno);
    return false;
  }
  const char* base = static_cast<const char*>(map_);
  Header header;
  std::memcpy(&header, base, sizeof header);
  const size_t level0 = size_t(header.elements) * size_t(header.sizeDataPerElement);
  const size_t start = Align(sizeof header);
  const size_t linkStart = start + Align(level0);
  const size_t linksPerElement = size_t(header.maxM) * 4 + 4;
  if (std::memcmp(header.magic, kMagic, sizeof kMagic) != 0 || header.version != kFormatVersion ||
      header.dims != uint32_t(kCandidateDims) || header.stride != kCandidateStride ||
      header.sizeDataPerElement != size_t(header.maxM0) * 4 + 4 + kCandidateDims * 4 + sizeof(size_t) ||
      header.elements > (uint64_t(1) << 32) || linkStart + header.linkBytes != mapSize_ ||
      (header.elements > 0 && header.enterPoint >= header.elements)) {
    Release();
    *error = path + ": not a candidate index of this version";
    return false;
  }
  scaling_ = header.scaling;
  libraryId_.assign(header.libraryId, strnlen(header.libraryId, sizeof header.libraryId));
  coveredMaxId_ = header.coveredMaxId;

  graph_ = std::make_unique<Graph>();
  graph_->hnsw = std::make_unique<hnswlib::HierarchicalNSW<float>>(&graph_->space);
  auto& h = *graph_->hnsw;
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
  h.data_size_ = graph_->space.get_data_size();
  h.fstdistfunc_ = graph_->space.get_dist_func();
  h.dist_func_param_ = graph_->space.get_dist_func_param();
  h.size_links_per_element_ = linksPerElement;
  h.size_links_level0_ = header.maxM0 * 4 + 4;
  h.revSize_ = 1.0 / h.mult_;
  h.num_deleted_ = 0;
  h.visited_list_pool_ = new hnswlib::VisitedListPool(1, h.max_elements_);
  h.linkLists_ = static_cast<char**>(std::calloc(h.max_elements_, sizeof(void*)));
  h.element_levels_.assign(h.max_elements_, 0);
  h.data_level0_memory_ = const_cast<char*>(base + start);
  graph_->mapped = true;
  const char* p = base + linkStart;
  const char* end = base + mapSize_;
  for (size_t i = 0; i < header.elements; ++i) {
    uint32_t size;
    if (end - p < 4) break;
    std::memcpy(&size, p, 4);
    p += 4;
    if (size % linksPerElement != 0 || size_t(end - p) < size) {
      Release();
      *error = path + ": the candidate index is damaged";
      return false;
    }
    h.element_levels_[i] = int(size / linksPerElement);
    h.linkLists_[i] = size > 0 ? const_cast<char*>(p) : nullptr;
    p += size;
  }
  if (header.elements > 0 && (header.maxLevel < 0 || h.element_levels_[header.enterPoint] != int(header.maxLevel))) {
    Release();
    *error = path + ": the candidate index is damaged";
    return false;
  }
  h.cur_element_count = header.elements;
  h.setEf(kCandidateSearchBreadth);
  return true;
}

std::vector<CandidateHit> CandidateIndex::Nearest(const FeatureBlock& block, size_t k) const {
  std::vector<CandidateHit> hits;
  if (!graph_ || graph_->hnsw->cur_element_count == 0) return hits;
  float v[kCandidateDims];
  BlockVector(scaling_, block, v);
  auto queue = graph_->hnsw->searchKnn(v, k);
  hits.resize(queue.size());
  for (size_t i = queue.size(); i-- > 0;) {
    hits[i] = {TrackOfLabel(queue.top().second), BlockOfLabel(queue.top().second), queue.top().first};
    queue.pop();
  }
  return hits;
}

}  // namespace brenn
