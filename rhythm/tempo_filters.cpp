#include "rhythm/tempo_filters.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {
constexpr TempoFilterCoefficients Filter(uint32_t period, float b0, float b1, float a1, float a2,
                                         float g) {
  return TempoFilterCoefficients{period, b0, b1, a1, a2, g, g * a1, g * a2};
}

constexpr uint32_t kInputDelay = 128;  // frames between an onset and the filters seeing it
constexpr float kGroupShare = 0.25f;
constexpr uint32_t kTrendLength = 10;
}  // namespace

// Tempo filter coefficients per filter: period, b0, b1, a1, a2, g; the products
// g*a1 and g*a2 are formed once in single precision.
constexpr TempoFilterCoefficients kTempoFilterTable[kTempoFilters] = {
    Filter(16, 0.29410362f, -0.2923067f, 0.086078234f, 0.0021701814f, 0.90105677f),
    Filter(17, 0.32012925f, -0.31815988f, -0.02262314f, 0.00014715464f, 0.89487284f),
    Filter(18, 0.3443627f, -0.34223053f, -0.121708296f, 0.00419381f, 0.88868886f),
    Filter(19, 0.36685508f, -0.36456954f, -0.21220075f, 0.0125840185f, 0.88250494f),
    Filter(20, 0.3876994f, -0.38526967f, -0.29503343f, 0.024058571f, 0.87632096f),
    Filter(21, 0.40700707f, -0.40444168f, -0.37104076f, 0.037692565f, 0.87013704f),
    Filter(22, 0.4248945f, -0.42220154f, -0.44096118f, 0.05280282f, 0.8639531f),
    Filter(23, 0.4414761f, -0.43866298f, -0.50544447f, 0.06888251f, 0.85776913f),
    Filter(24, 0.45686033f, -0.45393386f, -0.56506115f, 0.08555461f, 0.8515852f),
    Filter(25, 0.47114804f, -0.46811453f, -0.6203116f, 0.102538265f, 0.8454012f),
    Filter(26, 0.4844319f, -0.4812971f, -0.67163485f, 0.11962449f, 0.8392173f),
    Filter(27, 0.49679634f, -0.49356562f, -0.7194169f, 0.13665816f, 0.8330333f),
    Filter(28, 0.5083181f, -0.5049963f, -0.76399744f, 0.1535249f, 0.8268494f),
    Filter(29, 0.5190665f, -0.51565814f, -0.8056762f, 0.17014115f, 0.8206654f),
    Filter(30, 0.5291044f, -0.52561355f, -0.8447182f, 0.1864468f, 0.8144815f),
    Filter(31, 0.5384884f, -0.5349189f, -0.88135844f, 0.20239963f, 0.8082975f),
    Filter(32, 0.5472697f, -0.54362506f, -0.91580576f, 0.21797107f, 0.8021136f),
    Filter(33, 0.5554948f, -0.5517782f, -0.9482462f, 0.23314296f, 0.7959296f),
    Filter(34, 0.5632055f, -0.55941993f, -0.97884595f, 0.24790508f, 0.7897457f),
    Filter(35, 0.5704398f, -0.5665881f, -1.0077538f, 0.26225328f, 0.7835617f),
    Filter(36, 0.5772324f, -0.57331705f, -1.0351036f, 0.27618796f, 0.7773778f),
    Filter(37, 0.5836146f, -0.5796379f, -1.0610154f, 0.28971294f, 0.7711938f),
    Filter(38, 0.5896149f, -0.5855791f, -1.0855974f, 0.30283466f, 0.7650099f),
    Filter(39, 0.59525937f, -0.5911665f, -1.108948f, 0.31556135f, 0.7588259f),
    Filter(40, 0.6005718f, -0.5964237f, -1.1311557f, 0.32790267f, 0.752642f),
    Filter(41, 0.6055739f, -0.60137236f, -1.1523013f, 0.3398691f, 0.746458f),
    Filter(42, 0.61028564f, -0.60603225f, -1.1724579f, 0.35147187f, 0.7402741f),
    Filter(43, 0.6147252f, -0.61042154f, -1.1916926f, 0.3627224f, 0.73409015f),
    Filter(44, 0.6189094f, -0.6145569f, -1.2100662f, 0.37363237f, 0.72790617f),
    Filter(45, 0.6228537f, -0.6184536f, -1.2276345f, 0.3842135f, 0.72172225f),
    Filter(46, 0.6265724f, -0.6221259f, -1.2444489f, 0.3944774f, 0.71553826f),
    Filter(47, 0.63007843f, -0.6255868f, -1.2605562f, 0.40443543f, 0.70935434f),
    Filter(48, 0.6333841f, -0.6288484f, -1.2759995f, 0.4140988f, 0.70317036f),
    Filter(49, 0.63650054f, -0.6319217f, -1.2908189f, 0.42347836f, 0.69698644f),
    Filter(50, 0.6394382f, -0.6348172f, -1.305051f, 0.43258476f, 0.69080245f),
    Filter(51, 0.6422067f, -0.6375444f, -1.3187296f, 0.44142818f, 0.68461853f),
    Filter(52, 0.6448151f, -0.64011216f, -1.3318862f, 0.45001855f, 0.67843455f),
    Filter(53, 0.6472716f, -0.6425289f, -1.3445498f, 0.45836535f, 0.6722506f),
    Filter(54, 0.64958394f, -0.6448022f, -1.3567473f, 0.46647778f, 0.66606665f),
    Filter(55, 0.65175945f, -0.6469393f, -1.3685039f, 0.47436464f, 0.6598827f),
    Filter(56, 0.65380484f, -0.6489468f, -1.3798429f, 0.48203442f, 0.65369874f),
    Filter(57, 0.6557264f, -0.65083116f, -1.3907859f, 0.48949516f, 0.6475148f),
    Filter(58, 0.65753f, -0.6525981f, -1.4013534f, 0.4967547f, 0.64133084f),
    Filter(59, 0.65922123f, -0.65425307f, -1.4115639f, 0.5038205f, 0.6351469f),
    Filter(60, 0.6608052f, -0.65580124f, -1.4214354f, 0.5106996f, 0.62896293f),
    Filter(61, 0.6622868f, -0.6572474f, -1.4309843f, 0.51739895f, 0.622779f),
    Filter(62, 0.66367054f, -0.65859616f, -1.440226f, 0.52392507f, 0.61659503f),
    Filter(63, 0.6649607f, -0.6598517f, -1.449175f, 0.53028417f, 0.6104111f),
    Filter(64, 0.66616136f, -0.66101795f, -1.4578451f, 0.5364823f, 0.6042272f),
    Filter(65, 0.6672762f, -0.66209877f, -1.466249f, 0.54252505f, 0.5980432f),
    Filter(66, 0.66830885f, -0.6630976f, -1.4743986f, 0.5484181f, 0.5918593f),
    Filter(67, 0.66926265f, -0.66401786f, -1.4823053f, 0.5541666f, 0.5856753f),
    Filter(68, 0.6701408f, -0.66486263f, -1.4899799f, 0.5597756f, 0.5794914f),
    Filter(69, 0.67094624f, -0.66563493f, -1.4974322f, 0.5652499f, 0.5733074f),
    Filter(70, 0.6716818f, -0.66633755f, -1.5046718f, 0.57059413f, 0.5671235f),
    Filter(71, 0.6723503f, -0.66697305f, -1.5117077f, 0.5758127f, 0.5609395f),
    Filter(72, 0.672954f, -0.66754407f, -1.5185483f, 0.58090985f, 0.55475557f),
    Filter(74, 0.6739771f, -0.66850185f, -1.5316751f, 0.5907559f, 0.54238766f),
    Filter(76, 0.6747687f, -0.6692283f, -1.5441113f, 0.60016257f, 0.53001976f),
    Filter(78, 0.67534477f, -0.6697393f, -1.5559099f, 0.60915804f, 0.51765186f),
    Filter(80, 0.6757197f, -0.67004895f, -1.5671185f, 0.61776805f, 0.50528395f),
    Filter(82, 0.67590636f, -0.67017007f, -1.5777806f, 0.62601626f, 0.49291605f),
    Filter(84, 0.6759166f, -0.6701142f, -1.587935f, 0.6339246f, 0.48054814f),
    Filter(86, 0.675761f, -0.66989195f, -1.5976171f, 0.64151335f, 0.46818024f),
    Filter(88, 0.6754492f, -0.6695127f, -1.6068593f, 0.64880115f, 0.45581234f),
    Filter(90, 0.67499006f, -0.6689852f, -1.615691f, 0.65580547f, 0.44344443f),
    Filter(92, 0.6743916f, -0.6683172f, -1.6241388f, 0.6625422f, 0.43107653f),
    Filter(94, 0.6736611f, -0.6675159f, -1.6322275f, 0.6690264f, 0.41870862f),
    Filter(96, 0.67280525f, -0.6665877f, -1.6399796f, 0.67527187f, 0.40634075f),
    Filter(98, 0.67183006f, -0.6655386f, -1.6474159f, 0.68129146f, 0.39397284f),
    Filter(100, 0.6707412f, -0.6643739f, -1.6545553f, 0.6870973f, 0.38160494f),
    Filter(102, 0.6695436f, -0.6630984f, -1.6614155f, 0.6927005f, 0.36923704f),
};

namespace {
constexpr bool PeriodsMatchTable() {
  for (uint32_t k = 0; k < kTempoFilters; ++k) {
    if (kTempoFilterTable[k].period != TempoPeriod(k)) return false;
  }
  return true;
}
static_assert(PeriodsMatchTable(), "tempo filter table rows follow the filter periods");
}  // namespace

// Weight of each band group in the tempo salience.
const float kTempoGroupWeights[kGroups] = {0.4593f, 0.9697f, 0.9395f, 0.3924f};

namespace {

// Rows of the filter ring `lag` frames before row r.
uint32_t RowBefore(uint32_t r, uint32_t lag) { return (r + kTempoRingRows - lag) % kTempoRingRows; }

// The plain form: one group and one filter at a time.
void RunTempoFiltersScalar(RhythmState* state, const float* xNew, const float* xOld) {
  const uint32_t r = state->tempoFilterRingIndex;
  const uint32_t r1 = RowBefore(r, 1);
  const uint32_t r2 = RowBefore(r, 2);
  float (*ring)[kTempoFilters][kGroups] = state->tempoFilterRing;
  for (uint32_t g = 0; g < kGroups; ++g) {
    for (uint32_t k = 0; k < kTempoFilters; ++k) {
      const TempoFilterCoefficients& c = kTempoFilterTable[k];
      float y = c.b0 * xNew[g] + c.b1 * xOld[g] - c.a1 * ring[r1][k][g] - c.a2 * ring[r2][k][g];
      y = y + c.g * ring[RowBefore(r, c.period)][k][g];
      y = y + c.gA1 * ring[RowBefore(r, c.period + 1)][k][g];
      y = y + c.gA2 * ring[RowBefore(r, c.period + 2)][k][g];
      ring[r][k][g] = y;
    }
  }
}

void AccumulateTempoEnergyScalar(RhythmState* state, uint32_t row) {
  const uint32_t s = state->tempoEnergySlotIndex;
  for (uint32_t g = 0; g < kGroups; ++g) {
    for (uint32_t k = 0; k < kTempoFilters; ++k) {
      const float y = state->tempoFilterRing[row][k][g];
      state->tempoEnergySlots[s][k][g] += y * y;
    }
  }
}

#if defined(__x86_64__) || defined(__i386__)
#define BRENN_TEMPO_VECTORS 1

// Each coefficient repeated for the four group lanes, filter after filter, so
// one load gives a filter's coefficient in every lane of the SSE2 path.
struct TempoLaneCoefficients {
  float b0[kTempoFilters][kGroups];
  float b1[kTempoFilters][kGroups];
  float a1[kTempoFilters][kGroups];
  float a2[kTempoFilters][kGroups];
  float g[kTempoFilters][kGroups];
  float gA1[kTempoFilters][kGroups];
  float gA2[kTempoFilters][kGroups];
};

constexpr TempoLaneCoefficients MakeTempoLaneCoefficients() {
  TempoLaneCoefficients t{};
  for (uint32_t k = 0; k < kTempoFilters; ++k) {
    for (uint32_t lane = 0; lane < kGroups; ++lane) {
      t.b0[k][lane] = kTempoFilterTable[k].b0;
      t.b1[k][lane] = kTempoFilterTable[k].b1;
      t.a1[k][lane] = kTempoFilterTable[k].a1;
      t.a2[k][lane] = kTempoFilterTable[k].a2;
      t.g[k][lane] = kTempoFilterTable[k].g;
      t.gA1[k][lane] = kTempoFilterTable[k].gA1;
      t.gA2[k][lane] = kTempoFilterTable[k].gA2;
    }
  }
  return t;
}
alignas(32) constexpr TempoLaneCoefficients kLanes = MakeTempoLaneCoefficients();

// The seven coefficients of filters k and k + 1 in two vectors, filter k in
// the low half of each and filter k + 1 in the high half: an in-lane
// broadcast of element j gives coefficient j of both filters in 8 lanes.
struct TempoPairCoefficients {
  float resonator[8];  // b0, b1, a1, a2 of filter k, then of filter k + 1
  float comb[8];       // g, g*a1, g*a2, 0 of filter k, then of filter k + 1
};
constexpr uint32_t kTempoPairs = kTempoFilters / 2;
struct TempoPairTable {
  TempoPairCoefficients pair[kTempoPairs];
};
constexpr TempoPairTable MakeTempoPairTable() {
  TempoPairTable t{};
  for (uint32_t q = 0; q < kTempoPairs; ++q) {
    for (uint32_t half = 0; half < 2; ++half) {
      const TempoFilterCoefficients& c = kTempoFilterTable[2 * q + half];
      const float resonator[4] = {c.b0, c.b1, c.a1, c.a2};
      const float comb[4] = {c.g, c.gA1, c.gA2, 0.0f};
      for (uint32_t j = 0; j < 4; ++j) {
        t.pair[q].resonator[4 * half + j] = resonator[j];
        t.pair[q].comb[4 * half + j] = comb[j];
      }
    }
  }
  return t;
}
alignas(32) constexpr TempoPairTable kPairs = MakeTempoPairTable();

// Row `lag` frames before r (lag < kTempoRingRows), without a branch.
inline uint32_t RingRow(uint32_t r, uint32_t lag) {
  const int32_t d = static_cast<int32_t>(r) - static_cast<int32_t>(lag);
  return static_cast<uint32_t>(d + ((d >> 31) & static_cast<int32_t>(kTempoRingRows)));
}

// Floats in one row of the filter ring.
constexpr std::ptrdiff_t kRingRowFloats = kTempoFilters * kGroups;

// Four groups of one filter in the four lanes; every lane runs the plain
// form's operations in the plain form's order. comb points at column k of
// the row at the filter's lag; the two older taps are the rows comb1, comb2.
inline __m128 TempoFilterSse2(const float* comb0, const float* comb1, const float* comb2,
                              const float* y1, const float* y2, uint32_t k, __m128 xn, __m128 xo) {
  __m128 y = _mm_add_ps(_mm_mul_ps(_mm_load_ps(kLanes.b0[k]), xn),
                        _mm_mul_ps(_mm_load_ps(kLanes.b1[k]), xo));
  y = _mm_sub_ps(y, _mm_mul_ps(_mm_load_ps(kLanes.a1[k]), _mm_loadu_ps(y1)));
  y = _mm_sub_ps(y, _mm_mul_ps(_mm_load_ps(kLanes.a2[k]), _mm_loadu_ps(y2)));
  y = _mm_add_ps(y, _mm_mul_ps(_mm_load_ps(kLanes.g[k]), _mm_loadu_ps(comb0)));
  y = _mm_add_ps(y, _mm_mul_ps(_mm_load_ps(kLanes.gA1[k]), _mm_loadu_ps(comb1)));
  y = _mm_add_ps(y, _mm_mul_ps(_mm_load_ps(kLanes.gA2[k]), _mm_loadu_ps(comb2)));
  return y;
}

// The filter row and, when kEnergy is set, the squares of its outputs added
// to the energy slot in the same pass. The filters whose three comb rows all
// lie above the ring's wrap (rows r - lag) come first, those all below it
// (rows r + 105 - lag) last; the one or two between find each row on its own.
template <bool kEnergy>
void RunTempoFiltersSse2(RhythmState* state, const float* xNew, const float* xOld) {
  const uint32_t r = state->tempoFilterRingIndex;
  const uint32_t r1 = RowBefore(r, 1);
  const uint32_t r2 = RowBefore(r, 2);
  float (*ring)[kTempoFilters][kGroups] = state->tempoFilterRing;
  const float* base = &ring[0][0][0];
  const __m128 xn = _mm_loadu_ps(xNew);
  const __m128 xo = _mm_loadu_ps(xOld);
  float (*energy)[kGroups] = state->tempoEnergySlots[state->tempoEnergySlotIndex];
  auto finish = [&](uint32_t k, __m128 y) {
    _mm_storeu_ps(ring[r][k], y);
    if (kEnergy) _mm_storeu_ps(energy[k], _mm_add_ps(_mm_loadu_ps(energy[k]), _mm_mul_ps(y, y)));
  };
  uint32_t k = 0;
  for (; k < kTempoFilters && TempoPeriod(k) + 2 <= r; ++k) {
    const float* c =
        base + (static_cast<std::ptrdiff_t>(r) - TempoPeriod(k)) * kRingRowFloats + k * kGroups;
    finish(k, TempoFilterSse2(c, c - kRingRowFloats, c - 2 * kRingRowFloats, ring[r1][k],
                              ring[r2][k], k, xn, xo));
  }
  for (; k < kTempoFilters && TempoPeriod(k) <= r; ++k) {
    const uint32_t period = TempoPeriod(k);
    finish(k, TempoFilterSse2(ring[RingRow(r, period)][k], ring[RingRow(r, period + 1)][k],
                              ring[RingRow(r, period + 2)][k], ring[r1][k], ring[r2][k], k, xn,
                              xo));
  }
  for (; k < kTempoFilters; ++k) {
    const float* c = base +
                     (static_cast<std::ptrdiff_t>(r + kTempoRingRows) - TempoPeriod(k)) *
                         kRingRowFloats +
                     k * kGroups;
    finish(k, TempoFilterSse2(c, c - kRingRowFloats, c - 2 * kRingRowFloats, ring[r1][k],
                              ring[r2][k], k, xn, xo));
  }
}

void AccumulateTempoEnergySse2(RhythmState* state, uint32_t row) {
  const float* y = &state->tempoFilterRing[row][0][0];
  float* e = &state->tempoEnergySlots[state->tempoEnergySlotIndex][0][0];
  for (uint32_t i = 0; i < kTempoFilters * kGroups; i += 4) {
    const __m128 v = _mm_loadu_ps(y + i);
    _mm_storeu_ps(e + i, _mm_add_ps(_mm_loadu_ps(e + i), _mm_mul_ps(v, v)));
  }
}

// Filters k and k + 1 in 8 lanes. The periods of a pair differ by `kStep`
// frames (1 below filter 56, 2 from 56 on), so the comb rows of filter k + 1
// are kStep rows older than those of filter k: each comb tap blends the low
// half of one row with the high half of the row kStep older, each row loaded
// once and whole. rows[j] points at column k of the row at lag period + j.
template <uint32_t kStep, bool kQuiet>
__attribute__((target("avx2"), always_inline)) inline __m256 TempoFilterPair(
    const float* const* rows, const float* y1, const float* y2, uint32_t k, __m256 xn, __m256 xo) {
  __m256 tap[kStep + 3];
  for (uint32_t j = 0; j < kStep + 3; ++j) tap[j] = _mm256_loadu_ps(rows[j]);
  const __m256 c0 = _mm256_blend_ps(tap[0], tap[kStep], 0xf0);
  const __m256 c1 = _mm256_blend_ps(tap[1], tap[kStep + 1], 0xf0);
  const __m256 c2 = _mm256_blend_ps(tap[2], tap[kStep + 2], 0xf0);
  const __m256 resonator = _mm256_load_ps(kPairs.pair[k / 2].resonator);
  const __m256 comb = _mm256_load_ps(kPairs.pair[k / 2].comb);
  // With both inputs +0 in every lane, b0 * xn + b1 * xo is +0 (b0 > 0).
  __m256 y = kQuiet ? _mm256_setzero_ps()
                    : _mm256_add_ps(_mm256_mul_ps(_mm256_permute_ps(resonator, 0x00), xn),
                                    _mm256_mul_ps(_mm256_permute_ps(resonator, 0x55), xo));
  y = _mm256_sub_ps(y, _mm256_mul_ps(_mm256_permute_ps(resonator, 0xaa), _mm256_loadu_ps(y1)));
  y = _mm256_sub_ps(y, _mm256_mul_ps(_mm256_permute_ps(resonator, 0xff), _mm256_loadu_ps(y2)));
  y = _mm256_add_ps(y, _mm256_mul_ps(_mm256_permute_ps(comb, 0x00), c0));
  y = _mm256_add_ps(y, _mm256_mul_ps(_mm256_permute_ps(comb, 0x55), c1));
  y = _mm256_add_ps(y, _mm256_mul_ps(_mm256_permute_ps(comb, 0xaa), c2));
  return y;
}

// Pairs of filters below 56 have periods one frame apart, from 56 on two.
constexpr uint32_t kFirstWideStep = 56;
constexpr bool PairStepsHold() {
  for (uint32_t k = 0; k < kTempoFilters; k += 2) {
    if (TempoPeriod(k + 1) - TempoPeriod(k) != (k < kFirstWideStep ? 1u : 2u)) return false;
  }
  for (uint32_t k = 2; k < kTempoFilters; k += 2) {
    if (TempoPeriod(k) - TempoPeriod(k - 2) != (k <= kFirstWideStep ? 2u : 4u)) return false;
  }
  return true;
}
static_assert(PairStepsHold(), "periods of the filter pairs");

constexpr bool NumeratorLeadsPositive() {
  for (uint32_t k = 0; k < kTempoFilters; ++k) {
    if (!(kTempoFilterTable[k].b0 > 0.0f)) return false;
  }
  return true;
}
static_assert(NumeratorLeadsPositive(), "b0 * (+0) is +0, so b0 * 0 + b1 * 0 is +0");

// One pass of the frame's row over the pairs [kBegin, kEnd), the pairs kStep
// apart, and, when kEnergy is set, the squares of the outputs added to the
// energy slot in the same pass. A pair's comb taps lie kStep + 2 rows apart at
// most; the pairs whose taps all lie on one side of the ring's wrap (the
// first and the last pairs) step one pointer down the rows, the one or two
// pairs whose taps straddle it find each row on its own.
template <uint32_t kStep, bool kEnergy, bool kQuiet>
__attribute__((target("avx2"), always_inline)) inline void TempoFilterPairs(
    float (*ring)[kTempoFilters][kGroups], float (*energy)[kGroups], uint32_t r, uint32_t kBegin,
    uint32_t kEnd, __m256 xn, __m256 xo) {
  constexpr uint32_t kSpan = kStep + 2;  // lag of the oldest tap beyond the period
  const uint32_t r1 = RowBefore(r, 1);
  const uint32_t r2 = RowBefore(r, 2);
  float* base = &ring[0][0][0];
  uint32_t k = kBegin;
  auto finish = [&](uint32_t k, __m256 y) __attribute__((target("avx2"), always_inline)) {
    _mm256_storeu_ps(ring[r][k], y);
    if (kEnergy) {
      _mm256_storeu_ps(energy[k], _mm256_add_ps(_mm256_loadu_ps(energy[k]), _mm256_mul_ps(y, y)));
    }
  };
  // Taps above the wrap: rows r - lag.
  for (; k < kEnd && TempoPeriod(k) + kSpan <= r; k += 2) {
    const float* tap =
        base + (static_cast<std::ptrdiff_t>(r) - TempoPeriod(k)) * kRingRowFloats + k * kGroups;
    const float* rows[kSpan + 1];
    for (uint32_t j = 0; j <= kSpan; ++j) rows[j] = tap - j * kRingRowFloats;
    finish(k, TempoFilterPair<kStep, kQuiet>(rows, ring[r1][k], ring[r2][k], k, xn, xo));
  }
  // Taps on both sides of the wrap.
  for (; k < kEnd && TempoPeriod(k) <= r; k += 2) {
    const float* rows[kSpan + 1];
    for (uint32_t j = 0; j <= kSpan; ++j) rows[j] = ring[RingRow(r, TempoPeriod(k) + j)][k];
    finish(k, TempoFilterPair<kStep, kQuiet>(rows, ring[r1][k], ring[r2][k], k, xn, xo));
  }
  // Taps below the wrap: rows r + kTempoRingRows - lag.
  for (; k < kEnd; k += 2) {
    const float* tap =
        base + (static_cast<std::ptrdiff_t>(r + kTempoRingRows) - TempoPeriod(k)) * kRingRowFloats +
        k * kGroups;
    const float* rows[kSpan + 1];
    for (uint32_t j = 0; j <= kSpan; ++j) rows[j] = tap - j * kRingRowFloats;
    finish(k, TempoFilterPair<kStep, kQuiet>(rows, ring[r1][k], ring[r2][k], k, xn, xo));
  }
}

template <bool kEnergy>
__attribute__((target("avx2"))) void RunTempoFiltersAvx2(RhythmState* state, const float* xNew,
                                                         const float* xOld) {
  const uint32_t r = state->tempoFilterRingIndex;
  float (*ring)[kTempoFilters][kGroups] = state->tempoFilterRing;
  float (*energy)[kGroups] = state->tempoEnergySlots[state->tempoEnergySlotIndex];
  const __m128 xn4 = _mm_loadu_ps(xNew);
  const __m128 xo4 = _mm_loadu_ps(xOld);
  const __m256 xn = _mm256_insertf128_ps(_mm256_castps128_ps256(xn4), xn4, 1);
  const __m256 xo = _mm256_insertf128_ps(_mm256_castps128_ps256(xo4), xo4, 1);
  // Most frames have no onset 129 or 130 frames back in any group: their
  // inputs are all +0 and the numerator's two products need not be formed.
  const __m128i inputBits = _mm_or_si128(_mm_castps_si128(xn4), _mm_castps_si128(xo4));
  if (_mm_movemask_epi8(_mm_cmpeq_epi32(inputBits, _mm_setzero_si128())) == 0xffff) {
    TempoFilterPairs<1, kEnergy, true>(ring, energy, r, 0, kFirstWideStep, xn, xo);
    TempoFilterPairs<2, kEnergy, true>(ring, energy, r, kFirstWideStep, kTempoFilters, xn, xo);
  } else {
    TempoFilterPairs<1, kEnergy, false>(ring, energy, r, 0, kFirstWideStep, xn, xo);
    TempoFilterPairs<2, kEnergy, false>(ring, energy, r, kFirstWideStep, kTempoFilters, xn, xo);
  }
}

__attribute__((target("avx2"))) void AccumulateTempoEnergyAvx2(RhythmState* state, uint32_t row) {
  const float* y = &state->tempoFilterRing[row][0][0];
  float* e = &state->tempoEnergySlots[state->tempoEnergySlotIndex][0][0];
  for (uint32_t i = 0; i < kTempoFilters * kGroups; i += 8) {
    const __m256 v = _mm256_loadu_ps(y + i);
    _mm256_storeu_ps(e + i, _mm256_add_ps(_mm256_loadu_ps(e + i), _mm256_mul_ps(v, v)));
  }
}
#endif

}  // namespace

namespace {
// This frame's row of filter outputs; at the vector levels with `energy` set,
// the squares of the outputs go into the energy slot in the same pass.
// Returns whether they did.
bool FilterRow(RhythmState* state, SimdLevel simd, bool energy) {
  const uint32_t p = state->onsetHistoryIndex;
  const uint32_t newPos = (p + kHistory - (kInputDelay + 1)) % kHistory;
  const uint32_t oldPos = (p + kHistory - (kInputDelay + 2)) % kHistory;
  float xNew[kGroups];
  float xOld[kGroups];
  for (uint32_t g = 0; g < kGroups; ++g) {
    xNew[g] = state->onsetHistory[g][newPos];
    xOld[g] = state->onsetHistory[g][oldPos];
  }
  bool accumulated = false;
#ifdef BRENN_TEMPO_VECTORS
  if (simd >= kSimdAvx2) {
    if (energy) {
      RunTempoFiltersAvx2<true>(state, xNew, xOld);
      accumulated = true;
    } else {
      RunTempoFiltersAvx2<false>(state, xNew, xOld);
    }
  } else if (simd >= kSimdSse2) {
    if (energy) {
      RunTempoFiltersSse2<true>(state, xNew, xOld);
      accumulated = true;
    } else {
      RunTempoFiltersSse2<false>(state, xNew, xOld);
    }
  } else {
    RunTempoFiltersScalar(state, xNew, xOld);
  }
#else
  (void)simd;
  (void)energy;
  RunTempoFiltersScalar(state, xNew, xOld);
#endif
  const uint32_t r = state->tempoFilterRingIndex;
  state->tempoFilterRingIndex = r >= kTempoRingRows - 1 ? 0 : r + 1;
  return accumulated;
}
}  // namespace

void RunTempoFilters(RhythmState* state, SimdLevel simd) { FilterRow(state, simd, false); }

void RunTempoFiltersWithEnergy(RhythmState* state, SimdLevel simd) {
  if (!FilterRow(state, simd, true)) AccumulateTempoEnergy(state, simd);
}

void AccumulateTempoEnergy(RhythmState* state, SimdLevel simd) {
  const uint32_t row = RowBefore(state->tempoFilterRingIndex, 1);
#ifdef BRENN_TEMPO_VECTORS
  if (simd >= kSimdAvx2) {
    AccumulateTempoEnergyAvx2(state, row);
  } else if (simd >= kSimdSse2) {
    AccumulateTempoEnergySse2(state, row);
  } else {
    AccumulateTempoEnergyScalar(state, row);
  }
#else
  (void)simd;
  AccumulateTempoEnergyScalar(state, row);
#endif
}

void SmoothTriangular(const float* x, uint32_t n, uint32_t L, float* out) {
  if (n > kSmoothMaxLength || L < 2 || L > n) {
    for (uint32_t i = 0; i < n && x != out; ++i) out[i] = x[i];
    return;
  }
  // ext[i + L - 1] is x[i] for i = -(L - 1) .. n - 1 + (L - 1).
  float ext[3 * kSmoothMaxLength];
  const uint32_t pad = L - 1;
  for (uint32_t i = 0; i < n; ++i) ext[pad + i] = x[i];
  const float first = ext[pad];
  const float last = ext[pad + n - 1];
  for (uint32_t m = 1; m <= pad; ++m) {
    ext[pad - m] = 2.0f * first - ext[pad + m];
    ext[pad + n - 1 + m] = 2.0f * last - ext[pad + n - 1 - m];
  }
  // First box pass: V[i] = (x[i - L + 1] + ... + x[i]) / L^2 for i = 0 .. n + L - 2.
  float v[2 * kSmoothMaxLength + 1];
  const uint32_t boxes = n + L - 1;
  const float area = static_cast<float>(L * L);
  // The running sums first, then their quotients in a loop of their own: the
  // sums are a chain of dependent additions, and the divisions, which need
  // not wait for one another, then go through the divider side by side.
  float sum = 0.0f;
  for (uint32_t t = 0; t < L; ++t) sum += ext[t];
  v[0] = sum;
  for (uint32_t i = 1; i < boxes; ++i) {
    sum = sum + ext[i + pad] - ext[i - 1];
    v[i] = sum;
  }
  for (uint32_t i = 0; i < boxes; ++i) v[i] = v[i] / area;
  v[boxes] = 0.0f;
  // Second box pass, from the end.
  float acc = 0.0f;
  for (uint32_t t = n - 1; t < boxes; ++t) acc += v[t];
  out[n - 1] = acc;
  for (uint32_t j = n - 1; j-- > 0;) {
    acc = acc + v[j] - v[j + L];
    out[j] = acc;
  }
}

namespace {
void SalienceScalar(RhythmState* state) {
  float* salience = state->tempoSalience;
  for (uint32_t k = 0; k < kTempoFilters; ++k) salience[k] = 0.0f;
  for (uint32_t g = 0; g < kGroups; ++g) {
    float energy[kTempoFilters];
    for (uint32_t k = 0; k < kTempoFilters; ++k) {
      float e = state->tempoEnergySlots[0][k][g];
      for (uint32_t s = 1; s < kTempoSlots; ++s) e += state->tempoEnergySlots[s][k][g];
      energy[k] = e;
    }
    float trend[kTempoFilters];
    SmoothTriangular(energy, kTempoFilters, kTrendLength, trend);
    for (uint32_t k = 0; k < kTempoFilters; ++k) {
      salience[k] = salience[k] + (energy[k] - trend[k]) * kTempoGroupWeights[g] * kGroupShare;
    }
  }
}

#ifdef BRENN_TEMPO_VECTORS
// SmoothTriangular of the four groups' energies at once, one group per lane
// (x[k][g], as the slots hold them), each lane running the plain form's
// operations in its order.
void SmoothTriangularGroupsSse2(const float (*x)[kGroups], float (*out)[kGroups]) {
  constexpr uint32_t n = kTempoFilters;
  constexpr uint32_t L = kTrendLength;
  constexpr uint32_t pad = L - 1;
  constexpr uint32_t boxes = n + L - 1;
  __m128 ext[n + 2 * pad];
  for (uint32_t i = 0; i < n; ++i) ext[pad + i] = _mm_loadu_ps(x[i]);
  const __m128 two = _mm_set1_ps(2.0f);
  const __m128 first = ext[pad];
  const __m128 last = ext[pad + n - 1];
  for (uint32_t m = 1; m <= pad; ++m) {
    ext[pad - m] = _mm_sub_ps(_mm_mul_ps(two, first), ext[pad + m]);
    ext[pad + n - 1 + m] = _mm_sub_ps(_mm_mul_ps(two, last), ext[pad + n - 1 - m]);
  }
  __m128 v[boxes + 1];
  const __m128 area = _mm_set1_ps(static_cast<float>(L * L));
  __m128 sum = _mm_setzero_ps();
  for (uint32_t t = 0; t < L; ++t) sum = _mm_add_ps(sum, ext[t]);
  v[0] = _mm_div_ps(sum, area);
  for (uint32_t i = 1; i < boxes; ++i) {
    sum = _mm_sub_ps(_mm_add_ps(sum, ext[i + pad]), ext[i - 1]);
    v[i] = _mm_div_ps(sum, area);
  }
  v[boxes] = _mm_setzero_ps();
  __m128 acc = _mm_setzero_ps();
  for (uint32_t t = n - 1; t < boxes; ++t) acc = _mm_add_ps(acc, v[t]);
  _mm_storeu_ps(out[n - 1], acc);
  for (uint32_t j = n - 1; j-- > 0;) {
    acc = _mm_sub_ps(_mm_add_ps(acc, v[j]), v[j + L]);
    _mm_storeu_ps(out[j], acc);
  }
}

// The slot sums and the trend of the four groups in lanes; each filter's
// salience then adds its groups' terms in group order as the plain form does.
void SalienceSse2(RhythmState* state) {
  float energy[kTempoFilters][kGroups];
  for (uint32_t k = 0; k < kTempoFilters; ++k) {
    __m128 e = _mm_loadu_ps(state->tempoEnergySlots[0][k]);
    for (uint32_t s = 1; s < kTempoSlots; ++s)
      e = _mm_add_ps(e, _mm_loadu_ps(state->tempoEnergySlots[s][k]));
    _mm_storeu_ps(energy[k], e);
  }
  float trend[kTempoFilters][kGroups];
  SmoothTriangularGroupsSse2(energy, trend);
  const __m128 weights = _mm_loadu_ps(kTempoGroupWeights);
  for (uint32_t k = 0; k < kTempoFilters; ++k) {
    float term[kGroups];
    _mm_storeu_ps(
        term,
        _mm_mul_ps(_mm_mul_ps(_mm_sub_ps(_mm_loadu_ps(energy[k]), _mm_loadu_ps(trend[k])), weights),
                   _mm_set1_ps(kGroupShare)));
    float salience = 0.0f;
    for (uint32_t g = 0; g < kGroups; ++g) salience = salience + term[g];
    state->tempoSalience[k] = salience;
  }
}
#endif
}  // namespace

void PrepareRhythmBlock(RhythmState* state, SimdLevel simd) {
#ifdef BRENN_TEMPO_VECTORS
  if (simd >= kSimdSse2) {
    SalienceSse2(state);
  } else {
    SalienceScalar(state);
  }
#else
  (void)simd;
  SalienceScalar(state);
#endif
  float* salience = state->tempoSalience;
  for (uint32_t k = 0; k < kTempoFilters; ++k) {
    if (salience[k] < 0.0f) salience[k] = 0.0f;
  }
  const uint32_t next = state->tempoEnergySlotIndex >= kTempoSlots - 1
                            ? 0
                            : state->tempoEnergySlotIndex + 1;
  state->tempoEnergySlotIndex = next;
  for (uint32_t g = 0; g < kGroups; ++g) {
    for (uint32_t k = 0; k < kTempoFilters; ++k) state->tempoEnergySlots[next][k][g] = 0.0f;
  }
}
