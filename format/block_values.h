// The 79 values of a feature block, named once: their offsets, the stable
// column names hosts print, the section each belongs to, a few words of
// meaning and the unit or range. The block producers write
// block.values[kTempoSlowBpm]; hosts label columns and plots from
// kBlockValueTable. A compile-time check ties every row to its offset and
// its enumerator to its column name.
#pragma once

#include <cstdint>

#include "format/feature_block.h"

// Offsets into FeatureBlock::values.
enum BlockValue : uint32_t {
  // Section 1: cepstral summary and modulation over the 512-frame window.
  kCepstrumCentre0 = 0,
  // The mean of cepstral coefficient k sits at offset 1 + k, so coefficient 9 is value 10. Offset
  // 0 also concerns coefficient 0, but for the centre frame alone, which is why the means start
  // one place later.
  kCepstrumMean0 = 1,
  kCepstrumMean1 = 2,
  kCepstrumMean2 = 3,
  kCepstrumMean3 = 4,
  kCepstrumMean4 = 5,
  kCepstrumMean5 = 6,
  kCepstrumMean6 = 7,
  kCepstrumMean7 = 8,
  kCepstrumMean8 = 9,
  kCepstrumMean9 = 10,
  // Two runs of four DCT terms follow, first for coefficient 0 (11..14), then for coefficient 1
  // (15..18). The same term of the other coefficient is 4 places away: term 2 is value 13 for
  // coefficient 0 and 17 for coefficient 1.
  kC0ModulationDct0 = 11,
  kC0ModulationDct1 = 12,
  kC0ModulationDct2 = 13,
  kC0ModulationDct3 = 14,
  kC1ModulationDct0 = 15,
  kC1ModulationDct1 = 16,
  kC1ModulationDct2 = 17,
  kC1ModulationDct3 = 18,
  // Both correlations take coefficient 0, the level, as one side. There is no value for
  // coefficients 1 and 2 against each other.
  kCepstrumCorrC0C1 = 19,
  kCepstrumCorrC0C2 = 20,
  kSpectralSimilarityMean = 21,
  // Section 2: onset events, over all events, then nine measures per band
  // group as their mean over the four groups and their spread.
  kEventsClass1Fraction = 22,
  kEventsClass1ProbabilityMedian = 23,
  // The smaller class probability is divided by the larger, so a value near 1 means the classes
  // were hard to tell apart and a value near 0 means a clear decision. Probabilities 0.2 and 0.8
  // give 0.25.
  kEventsProbabilityRatioMedian = 24,
  // The nine group means run from 25 to 33, and their nine spreads from 34 to 42 in the same
  // order. The spread of a measure is therefore its mean's offset + 9, as in 28 + 9 = 37 for the
  // class-1 period. Keep both runs in step when the order changes.
  kGroupClass1FractionMean = 25,
  kGroupClass1ProbabilityMedianMean = 26,
  kGroupClass1LagStrengthMean = 27,
  // The period is in frames, at 86 frames per second. A period of 43 frames is half a second, or
  // 120 recurrences per minute.
  kGroupClass1LagFramesMean = 28,
  // The level and the two modulation values after it are the three measures that
  // ModulationMeasures yields for one class series. Because the mean is halved, a series averaging
  // 0.5 has level 0.25, and one averaging 2 reaches the top of the range.
  kGroupClassLevelMean = 29,
  // A 512-frame transform at 86 frames per second has bins about 0.168 Hz apart, so 1 Hz lies near
  // bin 6, 3 Hz near bin 18 and 15 Hz near bin 89. A share of energy is at most 1, so its
  // logarithm is at most 0 dB.
  kGroupClassModulation1_3HzDbMean = 30,
  kGroupClassModulation3_15HzDbMean = 31,
  // The class-2 recurrence pair comes after the modulation values, not beside the class-1 pair at
  // 27 and 28. Code that walks strength and period for both classes must step by 5, not by 2.
  kGroupClass2LagStrengthMean = 32,
  kGroupClass2LagFramesMean = 33,
  // The spreads start here, each 9 above its mean. They are standard deviations over only four
  // group measures, so a single unusual group can move them strongly.
  kGroupClass1FractionSpread = 34,
  kGroupClass1ProbabilityMedianSpread = 35,
  kGroupClass1LagStrengthSpread = 36,
  kGroupClass1LagFramesSpread = 37,
  kGroupClassLevelSpread = 38,
  kGroupClassModulation1_3HzDbSpread = 39,
  kGroupClassModulation3_15HzDbSpread = 40,
  kGroupClass2LagStrengthSpread = 41,
  kGroupClass2LagFramesSpread = 42,
  // Section 3: pitch-class summary.
  kChromaDissonanceMean = 43,
  // The three interval weights have different ranges in the table: 0..60 for dissonance, 0..48
  // here and 0..36 for perfect consonance. Scale them before comparing: 24 is half of this range
  // but two thirds of the perfect-consonance range.
  kChromaImperfectConsonanceMean = 44,
  kChromaPerfectConsonanceMean = 45,
  kChromaProfileVariationMean = 46,
  // The 15 s average is compared with the running sum, while the 7.5 s and 30 s averages are
  // compared with the frame profile. The three agreements therefore do not form one series over
  // averaging time.
  kChromaAgreement15sRunningMean = 47,
  kChromaAgreement7sMean = 48,
  kChromaAgreement30sMean = 49,
  kKeyModeCombined = 50,
  // This is a count of accidentals without their kind, and the mode does not settle it either: 2
  // with mode +1 fits both D major and B flat major.
  kKeyAccidentalsCombined = 51,
  // The plain estimate repeats the mode and accidentals pair of the combined one, 2 places further
  // on. Modes are +1 or -1, so 0 is not a valid mode.
  kKeyModePlain = 52,
  kKeyAccidentalsPlain = 53,
  kChromaFifthsClarityMean = 54,
  // Values 55..61 are the second statistics of values 43..49, each 12 places after its mean. For
  // example, the variance of the perfect-consonance weight is 45 + 12 = 57.
  kChromaDissonanceVar = 55,
  kChromaImperfectConsonanceVar = 56,
  kChromaPerfectConsonanceVar = 57,
  kChromaProfileVariationVar = 58,
  kChromaAgreement15sRunningVar = 59,
  // This place in the run holds a minimum, not a variance, so code that treats 55..61 alike must
  // make an exception for 60.
  kChromaAgreement7sMin = 60,
  kChromaAgreement30sVar = 61,
  // The + 12 rule ends before this value: it belongs to the plain mode at 52, not to the combined
  // mode at 50. It shows how much the mode changes sign: an estimate that stays at +1 or at -1 has
  // variance 0.
  kKeyModePlainVar = 62,
  // Section 4: tempo (63..68) and onset regularity (69..78).
  kTempoSlowBpm = 63,
  // Both tempi can be 0 as well as a value in the range given in the table, so test for 0 before
  // dividing by one of them or turning it into a period.
  kTempoFastBpm = 64,
  kTempoSlowShare = 65,
  // Dominant and other are a different split from slow and fast, since the dominant tempo may be
  // either one. Do not pair 66 and 67 with 63 and 64 by position.
  kTempoDominantSpreadBpm = 66,
  kTempoOtherSpreadBpm = 67,
  kTempoDominanceSpread = 68,
  // The count is taken per band group: 200 onsets over the four groups give 50. The upper end of
  // 512 equals one onset in each frame of the window.
  kOnsetDensity = 69,
  // This divides the density by the number of onset-curve peaks, so a density of 50 with 20 peaks
  // gives 2.5.
  kOnsetsPerMark = 70,
  // The name says beats, but the table gives frames as the unit when the long-term tempo is 0. A
  // reader who needs beats must know that tempo as well.
  kIntervalMedianBeats = 71,
  kIntervalStdBeats = 72,
  // Median and standard deviation alternate for one, two and three successive intervals, so the
  // same statistic for one more interval is 2 places on: 71, 73, 75 and 72, 74, 76.
  kIntervalPairMedianBeats = 73,
  kIntervalPairStdBeats = 74,
  kIntervalTripleMedianBeats = 75,
  kIntervalTripleStdBeats = 76,
  // Disjoint pairs share no interval: four intervals make two such pairs, while they contain three
  // runs of two successive intervals.
  kPairAsymmetryMean = 77,
  // This must stay the last enumerator, because the check below ties it to kBlockValues. A value
  // added after it needs a larger kBlockValues, a table row at its own index and a new last name
  // in that check.
  kPairAsymmetryStd = 78,
};

// Only the section starts and the total are compared here: 0, 22, 43, 63 and 78 + 1 = 79. Offsets
// inside a section are covered by TableAgrees, so moving a boundary means changing the section
// constant and the enumerators together.
static_assert(kSection1 == kCepstrumCentre0 && kSection2 == kEventsClass1Fraction &&
                  kSection3 == kChromaDissonanceMean && kSection4 == kTempoSlowBpm &&
                  kPairAsymmetryStd + 1 == kBlockValues,
              "the sections start where their first values are");

// The section-4 producers are handed the address of value 63; a value's
// position from there.
constexpr uint32_t Section4Offset(BlockValue value) { return value - kTempoSlowBpm; }

// BRENN_VALUE fills this aggregate by position, so a change in the order of the fields must be
// made in the macro too. Four of the fields are strings, and the compiler accepts them in a wrong
// order. The strings are literals, so rows own nothing and the pointers stay valid for the whole
// run.
struct BlockValueInfo {
  // Equal to the row's index, which the check at the end enforces, so
  // kBlockValueTable[kOnsetDensity] is the row for that value without a search.
  BlockValue offset;
  const char* identifier;  // the enumerator's name, for the check below
  const char* name;        // stable column name: lower case, digits and "_"
  // Written out in each row although SectionOf can derive it. The check compares the two, so a
  // boundary that moves without its rows stops the build.
  uint32_t section;        // 1..4
  const char* meaning;     // a few words for people
  // Text for display only: nothing here parses it or holds a value to the range it states.
  const char* unit;        // unit or range
};

// A section covers the values from first up to, but not including, first + count.
struct BlockSectionInfo {
  const char* name;  // e.g. "Cepstrum and modulation"
  uint32_t first;    // first value
  uint32_t count;
};

// Section n is entry n - 1, so look up a value's section with kBlockSectionTable[SectionOf(index)
// - 1]. The counts are differences of neighbouring starts, 22, 21, 20 and 16, which add up to 79
// and leave no gap or overlap.
inline constexpr BlockSectionInfo kBlockSectionTable[4] = {
    {"Cepstrum and modulation", kSection1, kSection2 - kSection1},
    {"Onset events", kSection2, kSection3 - kSection2},
    {"Pitch classes and key", kSection3, kSection4 - kSection3},
    {"Tempo and onset regularity", kSection4, kBlockValues - kSection4},
};

// The section (1..4) holding value index (0..78).
constexpr uint32_t SectionOf(uint32_t index) {
  // The starts are tested from the highest down, and the first one reached decides: 42 fails 63
  // and 43 but passes 22, giving 2, while 43 gives 3. Tested upwards, 70 would already pass 22 and
  // be put in section 2. There is no upper limit, so an index of 79 or more also gives 4, and
  // callers must keep to the range.
  return index >= kSection4 ? 4 : index >= kSection3 ? 3 : index >= kSection2 ? 2 : 1;
}

// One argument yields both the offset and, through #id, its spelling, so those two cannot drift
// apart. Commas inside the quoted texts do not split the arguments. The macro is undefined after
// the table so that it does not reach files that include this header.
#define BRENN_VALUE(id, name, section, meaning, unit) {id, #id, name, section, meaning, unit}

// C_k: cepstral coefficient k of a frame, the DCT of its 24 band levels in dB
// (C_0 is sqrt(24) times their mean). "Spread" over the four band groups is
// the standard deviation of the group measures.
inline constexpr BlockValueInfo kBlockValueTable[kBlockValues] = {
    BRENN_VALUE(kCepstrumCentre0, "cepstrum_centre_0", 1,
                "cepstral coefficient 0 (level) of the window's centre frame", "dB x sqrt(24), >= 0"),
    BRENN_VALUE(kCepstrumMean0, "cepstrum_mean_0", 1,
                "window-weighted mean of cepstral coefficient 0", "dB x sqrt(24), >= 0"),
    BRENN_VALUE(kCepstrumMean1, "cepstrum_mean_1", 1,
                "window-weighted mean of cepstral coefficient 1", "dB (cepstral)"),
    BRENN_VALUE(kCepstrumMean2, "cepstrum_mean_2", 1,
                "window-weighted mean of cepstral coefficient 2", "dB (cepstral)"),
    BRENN_VALUE(kCepstrumMean3, "cepstrum_mean_3", 1,
                "window-weighted mean of cepstral coefficient 3", "dB (cepstral)"),
    BRENN_VALUE(kCepstrumMean4, "cepstrum_mean_4", 1,
                "window-weighted mean of cepstral coefficient 4", "dB (cepstral)"),
    BRENN_VALUE(kCepstrumMean5, "cepstrum_mean_5", 1,
                "window-weighted mean of cepstral coefficient 5", "dB (cepstral)"),
    BRENN_VALUE(kCepstrumMean6, "cepstrum_mean_6", 1,
                "window-weighted mean of cepstral coefficient 6", "dB (cepstral)"),
    BRENN_VALUE(kCepstrumMean7, "cepstrum_mean_7", 1,
                "window-weighted mean of cepstral coefficient 7", "dB (cepstral)"),
    BRENN_VALUE(kCepstrumMean8, "cepstrum_mean_8", 1,
                "window-weighted mean of cepstral coefficient 8", "dB (cepstral)"),
    BRENN_VALUE(kCepstrumMean9, "cepstrum_mean_9", 1,
                "window-weighted mean of cepstral coefficient 9", "dB (cepstral)"),
    BRENN_VALUE(kC0ModulationDct0, "c0_modulation_dct_0", 1,
                "coefficient 0 fluctuation, 1.9-32 Hz band levels (dB), DCT term 0", "dB"),
    BRENN_VALUE(kC0ModulationDct1, "c0_modulation_dct_1", 1,
                "coefficient 0 fluctuation band levels, DCT term 1", "dB"),
    BRENN_VALUE(kC0ModulationDct2, "c0_modulation_dct_2", 1,
                "coefficient 0 fluctuation band levels, DCT term 2", "dB"),
    BRENN_VALUE(kC0ModulationDct3, "c0_modulation_dct_3", 1,
                "coefficient 0 fluctuation band levels, DCT term 3", "dB"),
    BRENN_VALUE(kC1ModulationDct0, "c1_modulation_dct_0", 1,
                "coefficient 1 fluctuation, 1.9-32 Hz band levels (dB), DCT term 0", "dB"),
    BRENN_VALUE(kC1ModulationDct1, "c1_modulation_dct_1", 1,
                "coefficient 1 fluctuation band levels, DCT term 1", "dB"),
    BRENN_VALUE(kC1ModulationDct2, "c1_modulation_dct_2", 1,
                "coefficient 1 fluctuation band levels, DCT term 2", "dB"),
    BRENN_VALUE(kC1ModulationDct3, "c1_modulation_dct_3", 1,
                "coefficient 1 fluctuation band levels, DCT term 3", "dB"),
    BRENN_VALUE(kCepstrumCorrC0C1, "cepstrum_corr_c0_c1", 1,
                "weighted correlation of coefficients 0 and 1 over the window", "correlation, -1..1"),
    BRENN_VALUE(kCepstrumCorrC0C2, "cepstrum_corr_c0_c2", 1,
                "weighted correlation of coefficients 0 and 2 over the window", "correlation, -1..1"),
    BRENN_VALUE(kSpectralSimilarityMean, "spectral_similarity_mean", 1,
                "weighted mean similarity of consecutive spectra", "correlation, -1..1"),

    BRENN_VALUE(kEventsClass1Fraction, "events_class1_fraction", 2,
                "fraction of the window's events in class 1", "ratio, 0..1"),
    BRENN_VALUE(kEventsClass1ProbabilityMedian, "events_class1_probability_median", 2,
                "median class-1 probability of the events", "probability, 0..1"),
    BRENN_VALUE(kEventsProbabilityRatioMedian, "events_probability_ratio_median", 2,
                "median ratio of the smaller to the larger class probability", "ratio, 0..1"),
    BRENN_VALUE(kGroupClass1FractionMean, "group_class1_fraction_mean", 2,
                "per group: fraction of events in class 1, mean over groups", "ratio, 0..1"),
    BRENN_VALUE(kGroupClass1ProbabilityMedianMean, "group_class1_probability_median_mean", 2,
                "per group: median class-1 probability, mean", "probability, 0..1"),
    BRENN_VALUE(kGroupClass1LagStrengthMean, "group_class1_lag_strength_mean", 2,
                "per group: periodicity strength of class-1 events, mean",
                "lag histogram peak, >= 0"),
    BRENN_VALUE(kGroupClass1LagFramesMean, "group_class1_lag_frames_mean", 2,
                "per group: period of class-1 events in frames, mean", "frames of 11.6 ms"),
    BRENN_VALUE(kGroupClassLevelMean, "group_class_level_mean", 2,
                "per group: half the mean class series value, mean", "0..1"),
    BRENN_VALUE(kGroupClassModulation1_3HzDbMean, "group_class_modulation_1_3hz_db_mean", 2,
                "per group: class series energy at 1-3 Hz (dB), mean", "dB, -100..0"),
    BRENN_VALUE(kGroupClassModulation3_15HzDbMean, "group_class_modulation_3_15hz_db_mean", 2,
                "per group: class series energy at 3-15 Hz (dB), mean", "dB, -100..0"),
    BRENN_VALUE(kGroupClass2LagStrengthMean, "group_class2_lag_strength_mean", 2,
                "per group: periodicity strength of class-2 events, mean",
                "lag histogram peak, >= 0"),
    BRENN_VALUE(kGroupClass2LagFramesMean, "group_class2_lag_frames_mean", 2,
                "per group: period of class-2 events in frames, mean", "frames of 11.6 ms"),
    BRENN_VALUE(kGroupClass1FractionSpread, "group_class1_fraction_spread", 2,
                "per group: fraction of events in class 1, spread over groups", "ratio, >= 0"),
    BRENN_VALUE(kGroupClass1ProbabilityMedianSpread, "group_class1_probability_median_spread", 2,
                "per group: median class-1 probability, spread", "probability, >= 0"),
    BRENN_VALUE(kGroupClass1LagStrengthSpread, "group_class1_lag_strength_spread", 2,
                "per group: periodicity strength of class-1 events, spread", "lag histogram peak, >= 0"),
    BRENN_VALUE(kGroupClass1LagFramesSpread, "group_class1_lag_frames_spread", 2,
                "per group: period of class-1 events in frames, spread", "frames, >= 0"),
    BRENN_VALUE(kGroupClassLevelSpread, "group_class_level_spread", 2,
                "per group: half the mean class series value, spread", ">= 0"),
    BRENN_VALUE(kGroupClassModulation1_3HzDbSpread, "group_class_modulation_1_3hz_db_spread", 2,
                "per group: class series energy at 1-3 Hz (dB), spread", "dB, >= 0"),
    BRENN_VALUE(kGroupClassModulation3_15HzDbSpread, "group_class_modulation_3_15hz_db_spread", 2,
                "per group: class series energy at 3-15 Hz (dB), spread", "dB, >= 0"),
    BRENN_VALUE(kGroupClass2LagStrengthSpread, "group_class2_lag_strength_spread", 2,
                "per group: periodicity strength of class-2 events, spread", "lag histogram peak, >= 0"),
    BRENN_VALUE(kGroupClass2LagFramesSpread, "group_class2_lag_frames_spread", 2,
                "per group: period of class-2 events in frames, spread", "frames, >= 0"),

    BRENN_VALUE(kChromaDissonanceMean, "chroma_dissonance_mean", 3,
                "mean weight of dissonant intervals", "0..60"),
    BRENN_VALUE(kChromaImperfectConsonanceMean, "chroma_imperfect_consonance_mean", 3,
                "mean weight of imperfect consonances", "0..48"),
    BRENN_VALUE(kChromaPerfectConsonanceMean, "chroma_perfect_consonance_mean", 3,
                "mean weight of perfect consonances", "0..36"),
    BRENN_VALUE(kChromaProfileVariationMean, "chroma_profile_variation_mean", 3,
                "mean variation coefficient of the pitch-class profile", "ratio, >= 0"),
    BRENN_VALUE(kChromaAgreement15sRunningMean, "chroma_agreement_15s_running_mean", 3,
                "mean agreement of the 15 s average with the running sum", "correlation, -1..1"),
    BRENN_VALUE(kChromaAgreement7sMean, "chroma_agreement_7s_mean", 3,
                "mean agreement of the 7.5 s average with the frame profile", "correlation, -1..1"),
    BRENN_VALUE(kChromaAgreement30sMean, "chroma_agreement_30s_mean", 3,
                "mean agreement of the 30 s average with the frame profile", "correlation, -1..1"),
    BRENN_VALUE(kKeyModeCombined, "key_mode_combined", 3,
                "mode of the combined key estimate (+1 major, -1 minor)", "+1 or -1"),
    BRENN_VALUE(kKeyAccidentalsCombined, "key_accidentals_combined", 3,
                "sharps or flats of the combined key estimate (0..6)", "whole number, 0..6"),
    BRENN_VALUE(kKeyModePlain, "key_mode_plain", 3,
                "mode of the plain key estimate (+1 major, -1 minor)", "+1 or -1"),
    BRENN_VALUE(kKeyAccidentalsPlain, "key_accidentals_plain", 3,
                "sharps or flats of the plain key estimate (0..6)", "whole number, 0..6"),
    BRENN_VALUE(kChromaFifthsClarityMean, "chroma_fifths_clarity_mean", 3,
                "mean clarity of the accumulated profile on the circle of fifths", "0..1"),
    BRENN_VALUE(kChromaDissonanceVar, "chroma_dissonance_var", 3,
                "variance of the dissonant-interval weight", "weight squared, >= 0"),
    BRENN_VALUE(kChromaImperfectConsonanceVar, "chroma_imperfect_consonance_var", 3,
                "variance of the imperfect-consonance weight", "weight squared, >= 0"),
    BRENN_VALUE(kChromaPerfectConsonanceVar, "chroma_perfect_consonance_var", 3,
                "variance of the perfect-consonance weight", "weight squared, >= 0"),
    BRENN_VALUE(kChromaProfileVariationVar, "chroma_profile_variation_var", 3,
                "variance of the profile's variation coefficient", ">= 0"),
    BRENN_VALUE(kChromaAgreement15sRunningVar, "chroma_agreement_15s_running_var", 3,
                "variance of the 15 s average's agreement", ">= 0"),
    BRENN_VALUE(kChromaAgreement7sMin, "chroma_agreement_7s_min", 3,
                "minimum agreement of the 7.5 s average with the frame profile", "correlation, -1..1"),
    BRENN_VALUE(kChromaAgreement30sVar, "chroma_agreement_30s_var", 3,
                "variance of the 30 s average's agreement", ">= 0"),
    BRENN_VALUE(kKeyModePlainVar, "key_mode_plain_var", 3,
                "variance of the plain key estimate's mode", "0..1.002"),

    BRENN_VALUE(kTempoSlowBpm, "tempo_slow_bpm", 4,
                "slower of the two dominant tempi (bpm)", "BPM, 0 or 50.7..323"),
    BRENN_VALUE(kTempoFastBpm, "tempo_fast_bpm", 4,
                "faster of the two dominant tempi (bpm)", "BPM, 0 or 50.7..323"),
    BRENN_VALUE(kTempoSlowShare, "tempo_slow_share", 4,
                "salience share of the slower tempo", "ratio, 0..1"),
    BRENN_VALUE(kTempoDominantSpreadBpm, "tempo_dominant_spread_bpm", 4,
                "spread of the dominant tempo over the last 8 blocks (bpm)", "BPM, >= 0"),
    BRENN_VALUE(kTempoOtherSpreadBpm, "tempo_other_spread_bpm", 4,
                "spread of the other tempo over the last 8 blocks (bpm)", "BPM, >= 0"),
    BRENN_VALUE(kTempoDominanceSpread, "tempo_dominance_spread", 4,
                "spread of the dominant tempo's share over the last 8 blocks", "ratio, >= 0"),
    BRENN_VALUE(kOnsetDensity, "onset_density", 4,
                "onsets in the window per band group", "onsets per group, 0..512"),
    BRENN_VALUE(kOnsetsPerMark, "onsets_per_mark", 4,
                "onset density divided by the number of onset-curve peaks", "ratio, >= 0"),
    BRENN_VALUE(kIntervalMedianBeats, "interval_median_beats", 4,
                "median interval between onset-curve peaks (beats)",
                "beats of the long-term tempo (frames when it is 0)"),
    BRENN_VALUE(kIntervalStdBeats, "interval_std_beats", 4,
                "standard deviation of those intervals (beats)", "beats, >= 0"),
    BRENN_VALUE(kIntervalPairMedianBeats, "interval_pair_median_beats", 4,
                "median of two successive intervals (beats)", "beats"),
    BRENN_VALUE(kIntervalPairStdBeats, "interval_pair_std_beats", 4,
                "standard deviation of two successive intervals (beats)", "beats, >= 0"),
    BRENN_VALUE(kIntervalTripleMedianBeats, "interval_triple_median_beats", 4,
                "median of three successive intervals (beats)", "beats"),
    BRENN_VALUE(kIntervalTripleStdBeats, "interval_triple_std_beats", 4,
                "standard deviation of three successive intervals (beats)", "beats, >= 0"),
    BRENN_VALUE(kPairAsymmetryMean, "pair_asymmetry_mean", 4,
                "mean asymmetry of disjoint interval pairs (0..0.5)", "ratio, 0..0.5"),
    BRENN_VALUE(kPairAsymmetryStd, "pair_asymmetry_std", 4,
                "standard deviation of the pair asymmetries", "ratio, >= 0"),
};

#undef BRENN_VALUE

namespace block_values_check {

// Only A to Z are shifted; digits and other characters pass unchanged. The library's tolower
// cannot be used here, because it is not constexpr and depends on the locale. The sum of chars is
// an int, hence the cast back.
constexpr char Folded(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// "kTempoSlowBpm" and "tempo_slow_bpm" spell the same words: equal once the
// leading k is dropped, case is folded and underscores are skipped.
constexpr bool SameWords(const char* identifier, const char* name) {
  // This test also covers an empty identifier, whose first character is the terminator, before the
  // next line steps past that character.
  if (identifier[0] != 'k') return false;
  const char* a = identifier + 1;
  const char* b = name;
  // Each pass skips underscores on both sides and then compares one character. Skipping on both
  // sides matters because enumerators can contain them too: in kGroupClassModulation1_3HzDbMean
  // and group_class_modulation_1_3hz_db_mean the 1 matches 1, both underscores are passed, 3
  // matches 3 and H folds to h. Where the words are divided is not compared.
  for (;;) {
    while (*a == '_') ++a;
    while (*b == '_') ++b;
    // If either text has ended, the two are equal only if both have. kTempo against tempo_slow
    // stops with a terminator on one side and s on the other, giving false. The test follows the
    // skipping, so a trailing underscore does not count as a difference.
    if (*a == '\0' || *b == '\0') return *a == *b;
    if (Folded(*a) != Folded(*b)) return false;
    // Neither pointer is at its terminator here, so both can move on without leaving their
    // strings.
    ++a;
    ++b;
  }
}

// Evaluated by the compiler over the whole table. It covers offset, section and the two names;
// meaning and unit are not compared with anything, so check those by eye when editing a row.
constexpr bool TableAgrees() {
  for (uint32_t i = 0; i < kBlockValues; ++i) {
    const BlockValueInfo& row = kBlockValueTable[i];
    // This test must come first. If rows are missing at the end, the array fills up with zeroed
    // entries whose offset is 0 and whose strings are null; the offset differs from i, so the
    // function returns before SameWords would read through a null pointer. It also catches swapped
    // rows, and a gap or a repeated number in the enumeration.
    if (row.offset != i) return false;
    // Catches a row copied from a neighbouring section with its number left as it was: value 43
    // marked as section 2 fails, since SectionOf(43) is 3.
    if (row.section != SectionOf(i)) return false;
    // Catches a copied row whose enumerator was changed but whose column name was not, such as
    // kTempoFastBpm beside tempo_slow_bpm, which differ at f and s.
    if (!SameWords(row.identifier, row.name)) return false;
  }
  return true;
}

}  // namespace block_values_check

// This has to stand after the table and after TableAgrees, since the compiler needs both
// definitions to evaluate it. It costs nothing at run time. The message does not say which row
// failed, so look first at the rows and enumerators changed last.
static_assert(block_values_check::TableAgrees(),
              "row i of kBlockValueTable names value i, and its enumerator and column name agree");
