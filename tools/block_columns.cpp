#include "tools/block_columns.h"

// Block values in order; the names are part of the decode output.
const BlockColumn kBlockColumns[] = {
    // Section 1: cepstral summary and modulation over the 512-frame window.
    {"cepstrum_centre_0", "cepstral coefficient 0 (level) of the window's centre frame"},
    {"cepstrum_mean_0", "window-weighted mean of cepstral coefficient 0"},
    {"cepstrum_mean_1", "window-weighted mean of cepstral coefficient 1"},
    {"cepstrum_mean_2", "window-weighted mean of cepstral coefficient 2"},
    {"cepstrum_mean_3", "window-weighted mean of cepstral coefficient 3"},
    {"cepstrum_mean_4", "window-weighted mean of cepstral coefficient 4"},
    {"cepstrum_mean_5", "window-weighted mean of cepstral coefficient 5"},
    {"cepstrum_mean_6", "window-weighted mean of cepstral coefficient 6"},
    {"cepstrum_mean_7", "window-weighted mean of cepstral coefficient 7"},
    {"cepstrum_mean_8", "window-weighted mean of cepstral coefficient 8"},
    {"cepstrum_mean_9", "window-weighted mean of cepstral coefficient 9"},
    {"c0_modulation_dct_0", "coefficient 0 fluctuation, 1.9-32 Hz band levels (dB), DCT term 0"},
    {"c0_modulation_dct_1", "coefficient 0 fluctuation band levels, DCT term 1"},
    {"c0_modulation_dct_2", "coefficient 0 fluctuation band levels, DCT term 2"},
    {"c0_modulation_dct_3", "coefficient 0 fluctuation band levels, DCT term 3"},
    {"c1_modulation_dct_0", "coefficient 1 fluctuation, 1.9-32 Hz band levels (dB), DCT term 0"},
    {"c1_modulation_dct_1", "coefficient 1 fluctuation band levels, DCT term 1"},
    {"c1_modulation_dct_2", "coefficient 1 fluctuation band levels, DCT term 2"},
    {"c1_modulation_dct_3", "coefficient 1 fluctuation band levels, DCT term 3"},
    {"cepstrum_corr_c0_c1", "weighted correlation of coefficients 0 and 1 over the window"},
    {"cepstrum_corr_c0_c2", "weighted correlation of coefficients 0 and 2 over the window"},
    {"spectral_similarity_mean", "weighted mean similarity of consecutive spectra"},
    // Section 2: onset events, over all events and per band group (mean and
    // spread over the four groups).
    {"events_class1_fraction", "fraction of the window's events in class 1"},
    {"events_class1_probability_median", "median class-1 probability of the events"},
    {"events_probability_ratio_median", "median ratio of the smaller to the larger class probability"},
    {"group_class1_fraction_mean", "per group: fraction of events in class 1, mean over groups"},
    {"group_class1_probability_median_mean", "per group: median class-1 probability, mean"},
    {"group_class1_lag_strength_mean", "per group: periodicity strength of class-1 events, mean"},
    {"group_class1_lag_frames_mean", "per group: period of class-1 events in frames, mean"},
    {"group_class_level_mean", "per group: half the mean class series value, mean"},
    {"group_class_modulation_1_3hz_db_mean", "per group: class series energy at 1-3 Hz (dB), mean"},
    {"group_class_modulation_3_15hz_db_mean", "per group: class series energy at 3-15 Hz (dB), mean"},
    {"group_class2_lag_strength_mean", "per group: periodicity strength of class-2 events, mean"},
    {"group_class2_lag_frames_mean", "per group: period of class-2 events in frames, mean"},
    {"group_class1_fraction_spread", "per group: fraction of events in class 1, spread over groups"},
    {"group_class1_probability_median_spread", "per group: median class-1 probability, spread"},
    {"group_class1_lag_strength_spread", "per group: periodicity strength of class-1 events, spread"},
    {"group_class1_lag_frames_spread", "per group: period of class-1 events in frames, spread"},
    {"group_class_level_spread", "per group: half the mean class series value, spread"},
    {"group_class_modulation_1_3hz_db_spread", "per group: class series energy at 1-3 Hz (dB), spread"},
    {"group_class_modulation_3_15hz_db_spread", "per group: class series energy at 3-15 Hz (dB), spread"},
    {"group_class2_lag_strength_spread", "per group: periodicity strength of class-2 events, spread"},
    {"group_class2_lag_frames_spread", "per group: period of class-2 events in frames, spread"},
    // Section 3: pitch-class summary.
    {"chroma_dissonance_mean", "mean weight of dissonant intervals"},
    {"chroma_imperfect_consonance_mean", "mean weight of imperfect consonances"},
    {"chroma_perfect_consonance_mean", "mean weight of perfect consonances"},
    {"chroma_profile_variation_mean", "mean variation coefficient of the pitch-class profile"},
    {"chroma_agreement_15s_running_mean", "mean agreement of the 15 s average with the running sum"},
    {"chroma_agreement_7s_mean", "mean agreement of the 7.5 s average with the frame profile"},
    {"chroma_agreement_30s_mean", "mean agreement of the 30 s average with the frame profile"},
    {"key_mode_combined", "mode of the combined key estimate (+1 major, -1 minor)"},
    {"key_accidentals_combined", "sharps or flats of the combined key estimate (0..6)"},
    {"key_mode_plain", "mode of the plain key estimate (+1 major, -1 minor)"},
    {"key_accidentals_plain", "sharps or flats of the plain key estimate (0..6)"},
    {"chroma_fifths_clarity_mean", "mean clarity of the accumulated profile on the circle of fifths"},
    {"chroma_dissonance_var", "variance of the dissonant-interval weight"},
    {"chroma_imperfect_consonance_var", "variance of the imperfect-consonance weight"},
    {"chroma_perfect_consonance_var", "variance of the perfect-consonance weight"},
    {"chroma_profile_variation_var", "variance of the profile's variation coefficient"},
    {"chroma_agreement_15s_running_var", "variance of the 15 s average's agreement"},
    {"chroma_agreement_7s_min", "minimum agreement of the 7.5 s average with the frame profile"},
    {"chroma_agreement_30s_var", "variance of the 30 s average's agreement"},
    {"key_mode_plain_var", "variance of the plain key estimate's mode"},
    // Section 4: tempo (63..68) and onset regularity (69..78).
    {"tempo_slow_bpm", "slower of the two dominant tempi (bpm)"},
    {"tempo_fast_bpm", "faster of the two dominant tempi (bpm)"},
    {"tempo_slow_share", "salience share of the slower tempo"},
    {"tempo_dominant_spread_bpm", "spread of the dominant tempo over the last 8 blocks (bpm)"},
    {"tempo_other_spread_bpm", "spread of the other tempo over the last 8 blocks (bpm)"},
    {"tempo_dominance_spread", "spread of the dominant tempo's share over the last 8 blocks"},
    {"onset_density", "onsets in the window per band group"},
    {"onsets_per_mark", "onset density divided by the number of onset-curve peaks"},
    {"interval_median_beats", "median interval between onset-curve peaks (beats)"},
    {"interval_std_beats", "standard deviation of those intervals (beats)"},
    {"interval_pair_median_beats", "median of two successive intervals (beats)"},
    {"interval_pair_std_beats", "standard deviation of two successive intervals (beats)"},
    {"interval_triple_median_beats", "median of three successive intervals (beats)"},
    {"interval_triple_std_beats", "standard deviation of three successive intervals (beats)"},
    {"pair_asymmetry_mean", "mean asymmetry of disjoint interval pairs (0..0.5)"},
    {"pair_asymmetry_std", "standard deviation of the pair asymmetries"},
};

static_assert(sizeof(kBlockColumns) / sizeof(kBlockColumns[0]) == kBlockValues,
              "one column per block value");

const BlockSection kBlockSections[4] = {
    {"Cepstrum and modulation", kSection1, kSection2 - kSection1},
    {"Onset events", kSection2, kSection3 - kSection2},
    {"Pitch classes and key", kSection3, kSection4 - kSection3},
    {"Tempo and onset regularity", kSection4, kBlockValues - kSection4},
};

uint32_t SectionOfValue(uint32_t index) {
  for (uint32_t s = 3; s > 0; --s)
    if (index >= kBlockSections[s].first) return s;
  return 0;
}
