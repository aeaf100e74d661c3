// The library calls of a build without the fingerprint library: each fails
// with a message, so the interface stays the same.
#include "capi/capi_internal.h"

using namespace brenn_capi;

namespace {
// Fail stores the text as the calling thread's message and returns the status it was given, so the
// entries that return Absent() report BRENN_E_INTERNAL with one shared wording.
int Absent() { return Fail(BRENN_E_INTERNAL, "this build has no fingerprint library"); }
}  // namespace

extern "C" {
// The out pointer is cleared before failing, so a caller that overlooks the status holds null and
// not an uninitialised handle. A null out is accepted.
int brenn_library_open(const char*, int, brenn_library** out) { if (out) *out = nullptr; return Absent(); }
// Open hands out only null here, so there is nothing to release.
void brenn_library_close(brenn_library*) {}
const char* brenn_library_path(const brenn_library*) { return ""; }
int brenn_library_track_count(brenn_library*, uint64_t* count) { if (count) *count = 0; return Absent(); }
// No argument but out is read, and the report is null; the accessors below ignore their handle and
// answer 0 or an empty string for it.
int brenn_library_index(brenn_library*, const brenn_module*, const char* const*, size_t, uint32_t,
                        const brenn_options*, brenn_index_report** out) { if (out) *out = nullptr; return Absent(); }
uint64_t brenn_index_added(const brenn_index_report*) { return 0; }
uint64_t brenn_index_refreshed(const brenn_index_report*) { return 0; }
uint64_t brenn_index_skipped(const brenn_index_report*) { return 0; }
uint64_t brenn_index_failed(const brenn_index_report*) { return 0; }
// The empty literal has static storage: a caller can print it without a null test and must not
// free it.
const char* brenn_index_failure_path(const brenn_index_report*, uint64_t) { return ""; }
const char* brenn_index_failure_reason(const brenn_index_report*, uint64_t) { return ""; }
void brenn_index_report_free(brenn_index_report*) {}
// The 0 stored here comes with a failure status, so the status has to be read before the state.
int brenn_library_file_state(brenn_library*, const char*, int32_t* state) { if (state) *state = 0; return Absent(); }
int brenn_library_add_document(brenn_library*, const brenn_track_facts*, const char*, size_t) { return Absent(); }
int brenn_library_rebuild_candidates(brenn_library*, uint32_t) { return Absent(); }
// The result is set to null, for which the count below is 0, so a loop over the matches runs no
// iterations.
int brenn_library_match(brenn_library*, const brenn_fingerprint*, uint32_t, brenn_matches** out) { if (out) *out = nullptr; return Absent(); }
uint64_t brenn_matches_count(const brenn_matches*) { return 0; }
const char* brenn_matches_path(const brenn_matches*, uint64_t) { return ""; }
double brenn_matches_similarity(const brenn_matches*, uint64_t) { return 0; }
double brenn_matches_offset_s(const brenn_matches*, uint64_t) { return 0; }
int32_t brenn_matches_is_match(const brenn_matches*, uint64_t) { return 0; }
int32_t brenn_matches_ambiguous(const brenn_matches*) { return 0; }
void brenn_matches_free(brenn_matches*) {}
int brenn_library_duplicates(brenn_library*, uint32_t, brenn_groups** out) { if (out) *out = nullptr; return Absent(); }
uint64_t brenn_groups_count(const brenn_groups*) { return 0; }
uint64_t brenn_groups_size(const brenn_groups*, uint64_t) { return 0; }
const char* brenn_groups_path(const brenn_groups*, uint64_t, uint64_t) { return ""; }
double brenn_groups_similarity(const brenn_groups*, uint64_t) { return 0; }
void brenn_groups_free(brenn_groups*) {}
}  // extern "C"
