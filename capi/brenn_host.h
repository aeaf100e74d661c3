/* brenn_host.h: the C interface of the brenn host library (libbrenn_host.so).
 *
 * What it offers: loading the feature-extraction module, fingerprinting an
 * audio file or a PCM buffer (any rate and channel count, converted exactly
 * as the `brenn` program converts them), decoding a fingerprint document into
 * its feature blocks, comparing two fingerprints, the per-track summary, and
 * the fingerprint library (open, add, match, duplicates).
 *
 * Conventions, for every call:
 * - A call that can fail returns an int status: BRENN_OK (0) or one of the
 *   BRENN_E_* codes. Nothing aborts the process and no C++ exception leaves
 *   the library; no C++ type crosses this interface. After a failure,
 *   brenn_last_error() gives one line naming the file (or buffer) and the
 *   reason; brenn_status_text() names a code.
 * - Objects are opaque and made by the library. Whoever receives one from a
 *   brenn_*_load/_open/fingerprint/decode/match/duplicates/add call owns it
 *   and frees it with the matching brenn_*_free or brenn_library_close,
 *   exactly once; freeing NULL does nothing. Pointers returned by accessors
 *   (strings, value arrays) belong to the object and stay valid until it is
 *   freed.
 * - A NULL argument where an object or an output pointer is required returns
 *   BRENN_E_ARGUMENT. Output pointers are set to NULL (records zeroed) on
 *   failure. Accessors given NULL or an index out of range return 0, NULL
 *   or an empty string and never fail.
 * - Threads: a brenn_module may be used by any number of threads at once
 *   (every fingerprint runs its own module instance). A brenn_fingerprint,
 *   brenn_matches, brenn_groups or brenn_index_report never changes after it
 *   is made and may be read from any thread. A brenn_library may be shared
 *   by threads: its calls are serialised on the handle (one runs at a time,
 *   the others wait), and brenn_library_close must come after every call on
 *   it has returned; separate handles, even on one database file, are
 *   independent and run side by side. brenn_last_error() is per thread.
 * - Strings are NUL-terminated UTF-8 (paths: the bytes of the file system).
 */
#ifndef BRENN_HOST_H
#define BRENN_HOST_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Raised whenever a call is added or a contract changes (2: the offsets,
 * overlaps and runner-ups of matches; library handles shared by threads;
 * add_document takes the rate from the document; 3: brenn_summary grew the
 * answer from the audio, brenn_fingerprint_beats, brenn_library_add_fingerprint,
 * brenn_library_add_described; the track listing; brenn_track_facts grew the
 * codec and bit rate). */
#define BRENN_HOST_API_VERSION 3

enum {
  BRENN_OK = 0,
  BRENN_E_ARGUMENT = 1,  /* a required argument is NULL or out of range */
  BRENN_E_MODULE = 2,    /* the module cannot be found or loaded, or it failed */
  BRENN_E_IO = 3,        /* a file is missing or cannot be read or written */
  BRENN_E_AUDIO = 4,     /* not audio, truncated, or a format that cannot be used */
  BRENN_E_TOO_SHORT = 5, /* the audio is too short for one feature block */
  BRENN_E_DOCUMENT = 6,  /* not a well-formed fingerprint document */
  BRENN_E_DATABASE = 7,  /* the library database is unusable (not a library, newer, damaged) */
  BRENN_E_MEMORY = 8,    /* out of memory */
  BRENN_E_INTERNAL = 9   /* anything else; the message says what */
};

/* The number of values in a feature block. */
#define BRENN_BLOCK_VALUES 79

/* BRENN_HOST_API_VERSION of the library loaded. */
int brenn_api_version(void);
/* A fixed English name of a status code ("ok", "bad argument", ...); never NULL. */
const char* brenn_status_text(int status);
/* The message of the last failing call on this thread ("" when none); valid
 * until the next failing call on this thread. */
const char* brenn_last_error(void);

/* ---- The module ---------------------------------------------------------- */

typedef struct brenn_module brenn_module;

/* Loads the module. path NULL or "": libbrenn.so beside libbrenn_host.so,
 * then PREFIX/lib/brenn/libbrenn.so for a library installed in PREFIX/lib,
 * then the file the environment variable BRENN_MODULE names. The module stays
 * loaded until brenn_module_free, which must come after every fingerprint
 * call on it has returned (fingerprints themselves do not need it). */
int brenn_module_load(const char* path, brenn_module** out);
void brenn_module_free(brenn_module* module);
/* The module's file, algorithm name ("Brenn") and version ("3.1"). */
const char* brenn_module_path(const brenn_module* module);
const char* brenn_module_algorithm(const brenn_module* module);
const char* brenn_module_version(const brenn_module* module);

/* ---- Fingerprints -------------------------------------------------------- */

/* How audio is fed to the module; brenn_options_init sets the program's
 * defaults (brenn fingerprint with no options). */
typedef struct brenn_options {
  uint32_t chunk_bytes; /* bytes per module write, rounded down to whole frames (default 4096) */
  int32_t resample;     /* 1 (default): convert rates the module does not take; 0: refuse them */
  int32_t rate;         /* 0 (default): the input's own rate (converted only where the module
                           refuses it); else one of the module's eight rates, every input
                           converted to it, as brenn fingerprint --rate does */
} brenn_options;
void brenn_options_init(brenn_options* options);

typedef struct brenn_fingerprint brenn_fingerprint;

/* Fingerprints an audio file (anything the program reads). options NULL: the
 * defaults. */
int brenn_fingerprint_file(const brenn_module* module, const char* path,
                           const brenn_options* options, brenn_fingerprint** out);
/* Fingerprints interleaved PCM: frames frames of channels samples at rate Hz
 * (1000 to 768000 Hz, 1 to 255 channels, as for files). The samples go through
 * the program's reader as a 16-bit or a float WAV file would: 16-bit samples
 * as they are; floats (full scale -1..1) scaled by 32768, rounded, and clipped
 * to 16 bits (NaN becomes 0); rates the module does not take converted. */
int brenn_fingerprint_pcm_s16(const brenn_module* module, const int16_t* samples, uint64_t frames,
                              uint32_t channels, uint32_t rate, const brenn_options* options,
                              brenn_fingerprint** out);
int brenn_fingerprint_pcm_f32(const brenn_module* module, const float* samples, uint64_t frames,
                              uint32_t channels, uint32_t rate, const brenn_options* options,
                              brenn_fingerprint** out);
/* Reads the document at the start of text (length bytes; empty lines after
 * it are fine, a second document is not) with the program's strict reader. */
int brenn_decode(const char* text, size_t length, brenn_fingerprint** out);
void brenn_fingerprint_free(brenn_fingerprint* fp);

/* The document text (NUL-terminated; *length, when not NULL, gets its length). */
const char* brenn_fingerprint_document(const brenn_fingerprint* fp, size_t* length);
/* The number of feature blocks, and their values: block_count rows of
 * BRENN_BLOCK_VALUES floats, oldest block first (NULL when there are none). */
uint64_t brenn_fingerprint_block_count(const brenn_fingerprint* fp);
const float* brenn_fingerprint_values(const brenn_fingerprint* fp);
/* The format as the document states it (the rate the module analysed), and
 * the duration of the audio in seconds (the document's, to the millisecond). */
uint32_t brenn_fingerprint_sample_rate(const brenn_fingerprint* fp);
uint32_t brenn_fingerprint_channels(const brenn_fingerprint* fp);
double brenn_fingerprint_duration_s(const brenn_fingerprint* fp);

/* What a file fingerprint knows of its file, as the library stores it. For a
 * decoded document or a PCM buffer, path is "" and size and mtime_ns are 0. */
typedef struct brenn_track_facts {
  const char* path;    /* absolute, as the library keys tracks */
  int64_t size;        /* bytes, when the file was opened */
  int64_t mtime_ns;    /* modification time, nanoseconds since 1970 */
  const char* format;  /* "OGG (OGG Container format), Vorbis", ...; "PCM buffer, 16-bit" */
  int32_t input_rate;  /* the file's rate */
  int32_t rate;        /* the rate the module analysed */
  int32_t channels;
  double duration_s;   /* frames read over the file's rate */
  uint64_t clipped_samples; /* float samples beyond 16 bits that were clipped */
  const char* codec;   /* "flac", "mp3", "aac", ... (FFmpeg's short names); "" when not known */
  int64_t bit_rate;    /* bits per second, 0 when not known */
} brenn_track_facts;
/* Fills *out; its strings belong to the fingerprint. */
int brenn_fingerprint_facts(const brenn_fingerprint* fp, brenn_track_facts* out);

/* The column name of value index (0..78), NULL beyond. */
const char* brenn_column_name(uint32_t index);
/* Time of block i in seconds: the centre of its analysis window, and its
 * start (0 for the first blocks, whose windows reach back before the audio). */
double brenn_block_centre_s(uint64_t block);
double brenn_block_start_s(uint64_t block);

/* The audio files of paths as the program collects its inputs: a file is
 * taken as given (one that is missing fails later, with its own message); a
 * directory is walked recursively for audio files by extension, hidden files
 * and folders skipped, in sorted order. */
typedef struct brenn_paths brenn_paths;
int brenn_collect_inputs(const char* const* paths, size_t count, brenn_paths** out);
uint64_t brenn_paths_count(const brenn_paths* paths);
const char* brenn_paths_get(const brenn_paths* paths, uint64_t i);
void brenn_paths_free(brenn_paths* paths);

/* ---- Comparing and describing -------------------------------------------- */

typedef struct brenn_comparison {
  double similarity;      /* 0..1, 1 for identical blocks */
  int64_t offset_blocks;  /* block j of b pairs with block j + offset_blocks of a */
  double offset_s;        /* offset_blocks in seconds */
  uint64_t overlap_blocks; /* block pairs the similarity rests on */
} brenn_comparison;
/* The measure of `brenn compare`. Fails (BRENN_E_ARGUMENT) when either has no block. */
int brenn_compare(const brenn_fingerprint* a, const brenn_fingerprint* b, brenn_comparison* out);

/* The answer of `brenn describe` for one track. For a fingerprint made from
 * audio (brenn_fingerprint_file, _pcm_s16, _pcm_f32), tempo and key are
 * measured from the audio itself in the same decoding pass (source
 * "audio"); for a decoded document they are read off its feature blocks
 * (source "fingerprint": no confidences, and one key named only when the
 * signature has no sharps or flats). The fields up to blocks_used are those
 * of version 2. */
typedef struct brenn_summary {
  double duration_s;
  double tempo_bpm;        /* 0 when there is no tempo; to 0.1 BPM */
  int32_t steady_beat;     /* 1 when the track holds a steady beat */
  int32_t key_accidentals; /* 0..6 sharps or flats of the key signature, -1 unknown or no key */
  char key_mode[8];        /* "major", "minor" or "" (unknown, no key) */
  int32_t key_count;       /* keys filled in: 0, 1 or 2 (from the fingerprint with sharps or flats) */
  char keys[2][16];        /* the keys left possible: the key alone from the audio */
  uint64_t blocks;         /* blocks in the fingerprint */
  uint64_t blocks_used;    /* after the warm-up blocks were left out */
  int32_t from_audio;      /* 1: source "audio", 0: source "fingerprint" */
  char source[16];         /* "audio" or "fingerprint" */
  char key[16];            /* "A minor", "F♯ major" (UTF-8); "" for no key */
  char camelot[4];         /* "8A"; "" for no key */
  char open_key[4];        /* "1m"; "" for no key */
  double tempo_confidence; /* 0..1 (0 from the fingerprint) */
  double key_confidence;   /* 0..1 (0 for no key and from the fingerprint) */
  uint64_t beat_count;     /* beat times brenn_fingerprint_beats gives */
} brenn_summary;
/* The per-track answer of `brenn describe`. */
int brenn_describe(const brenn_fingerprint* fp, brenn_summary* out);
/* The beat times of a fingerprint made from audio with a steady beat, in
 * seconds from the start (*count of them); NULL and 0 otherwise. */
const double* brenn_fingerprint_beats(const brenn_fingerprint* fp, uint64_t* count);

/* ---- The library --------------------------------------------------------- */

typedef struct brenn_library brenn_library;

enum { BRENN_LIBRARY_READ = 0, BRENN_LIBRARY_WRITE = 1 };
/* Opens a library database; with BRENN_LIBRARY_WRITE it is created (with its
 * folder) when missing. path NULL or "": $XDG_DATA_HOME/brenn/library.sqlite
 * (~/.local/share/brenn/library.sqlite). A file that is not a brenn library,
 * a damaged one or one of a newer schema is refused and left as it was. */
int brenn_library_open(const char* path, int mode, brenn_library** out);
void brenn_library_close(brenn_library* library);
/* The database file. */
const char* brenn_library_path(const brenn_library* library);
/* The one rate every track of the library is fingerprinted at (22050 Hz for
 * a library made by this version unless brenn index --rate chose another; 0,
 * the files' own rates, for an older library). Fingerprint documents for
 * brenn_library_add_document at it (brenn_options.rate). */
int brenn_library_rate(brenn_library* library, int32_t* rate);
int brenn_library_track_count(brenn_library* library, uint64_t* count);

typedef struct brenn_index_report brenn_index_report;
/* What `brenn index` does: paths (files and directories, walked as the
 * program walks them) are fingerprinted jobs at a time (0: the number of
 * cores the process may use) through the module of module's file, new and changed files stored,
 * unchanged ones skipped, one transaction a track; then the candidate index
 * is rebuilt when anything changed. Files that fail are listed in the report
 * and do not fail the call; it fails only when the library cannot be written. */
int brenn_library_index(brenn_library* library, const brenn_module* module,
                        const char* const* paths, size_t count, uint32_t jobs,
                        const brenn_options* options, brenn_index_report** out);
uint64_t brenn_index_added(const brenn_index_report* report);
uint64_t brenn_index_refreshed(const brenn_index_report* report);
uint64_t brenn_index_skipped(const brenn_index_report* report);
uint64_t brenn_index_failed(const brenn_index_report* report);
/* The i-th failure: its file and its reason. */
const char* brenn_index_failure_path(const brenn_index_report* report, uint64_t i);
const char* brenn_index_failure_reason(const brenn_index_report* report, uint64_t i);
void brenn_index_report_free(brenn_index_report* report);

enum { BRENN_FILE_NEW = 0, BRENN_FILE_CHANGED = 1, BRENN_FILE_UNCHANGED = 2 };
/* Whether a file failed to fingerprint before and is unchanged since (the
 * same size and modification time as when its failure was recorded, by
 * brenn index or brenn_library_record_failure): *failed 1 and *reason the
 * reason recorded (valid until this thread's next such call), else 0 and "". */
int brenn_library_failed_before(brenn_library* library, const char* path, int32_t* failed, const char** reason);
/* Records that a file failed to fingerprint, with its present size and
 * modification time and the reason (BRENN_LIBRARY_WRITE); storing the file
 * later clears the record. */
int brenn_library_record_failure(brenn_library* library, const char* path, const char* reason);
/* What a rerun would do with a file: *state is BRENN_FILE_NEW, _CHANGED (its
 * size or modification time differ from the stored ones) or _UNCHANGED. A
 * file that cannot be read fails with BRENN_E_IO. */
int brenn_library_file_state(brenn_library* library, const char* path, int32_t* state);
/* Stores a track fingerprinted elsewhere (a cluster worker, say) from its
 * document and its file's facts (brenn_fingerprint_facts there), replacing
 * an entry of the same path, in one transaction. The rate stored is the one
 * the document states (facts->rate is not used); a document at another rate
 * than brenn_library_rate's is refused with BRENN_E_ARGUMENT (a library of
 * rate 0 takes any). The candidate index is not rebuilt: call
 * brenn_library_rebuild_candidates after a run of adds. */
int brenn_library_add_document(brenn_library* library, const brenn_track_facts* facts,
                               const char* document, size_t length);
/* The same for a fingerprint of a file made here or by the caller's process
 * (brenn_fingerprint_file at brenn_library_rate): its facts, its document
 * and its answer from the audio, so that the row is the one brenn index
 * stores (add_document stores the reading of the blocks, source
 * "fingerprint"). A fingerprint that is not of a file is refused with
 * BRENN_E_ARGUMENT. */
int brenn_library_add_fingerprint(brenn_library* library, const brenn_fingerprint* fp);
/* The same for a track fingerprinted elsewhere whose answer was described
 * there too (brenn_describe of the worker's fingerprint): its facts, its
 * document and that summary, so that the row is the one brenn index stores
 * for the file. summary NULL: as brenn_library_add_document. */
int brenn_library_add_described(brenn_library* library, const brenn_track_facts* facts,
                                const char* document, size_t length, const brenn_summary* summary);
/* Why the candidate index is missing or out of date ("" when it is
 * current); match then compares more tracks in full. Valid until this
 * thread's next brenn_library_candidate_note call. */
const char* brenn_library_candidate_note(brenn_library* library);
/* Rebuilds the candidate index (PATH.candidates) with threads threads (0: the
 * number of cores the process may use). */
int brenn_library_rebuild_candidates(brenn_library* library, uint32_t threads);

/* One track as the library stores it (`brenn tracks`). Strings belong to
 * the listing; codec is "" and bit_rate 0 where the library does not know
 * them (a track stored by an older version, a format that does not tell). */
typedef struct brenn_track_row {
  const char* path;       /* absolute */
  int64_t size;           /* bytes, when it was fingerprinted */
  int64_t mtime_ns;
  const char* format;     /* in words, e.g. "OGG (OGG Container format), Vorbis" */
  const char* codec;      /* FFmpeg's short name: "flac", "mp3", "aac", "alac", "opus", ... */
  int32_t lossless;       /* 1 for a codec that keeps every sample (PCM, FLAC, ALAC, WavPack, ...) */
  int64_t bit_rate;       /* bits per second */
  int32_t input_rate;     /* the file's rate */
  int32_t rate;           /* the rate the module analysed */
  int32_t channels;
  double duration_s;
  uint64_t blocks;
  int32_t has_summary;    /* 0: the blocks held neither tempo nor key (the fields below are 0, "") */
  double tempo_bpm;
  int32_t steady_beat;
  const char* key_mode;   /* "major", "minor" */
  int32_t key_accidentals;
  const char* keys;       /* "G major or F major" */
  int64_t indexed_at;     /* when it was stored, seconds since 1970 */
  const char* key;        /* the one key of the answer ("A minor", "F\u266f major"), "" when none */
  const char* camelot;    /* "8A", "" when no key */
  const char* open_key;   /* "1m", "" when no key */
  const char* source;     /* "audio" or "fingerprint": what the answer was read from */
} brenn_track_row;
typedef struct brenn_tracks brenn_tracks;
/* The tracks whose path starts with one of prefixes (count of them; none:
 * every track), sorted by path; a prefix is text made absolute from the
 * working folder ("Music/Abba/" for that folder alone). */
int brenn_library_tracks(brenn_library* library, const char* const* prefixes, size_t count,
                         brenn_tracks** out);
uint64_t brenn_tracks_count(const brenn_tracks* tracks);
/* Fills *row with track i; BRENN_E_ARGUMENT (and a zeroed row) out of range. */
int brenn_tracks_get(const brenn_tracks* tracks, uint64_t i, brenn_track_row* row);
void brenn_tracks_free(brenn_tracks* tracks);

typedef struct brenn_matches brenn_matches;
/* The tracks a clip most likely comes from, best first, at most limit (0: 5). */
int brenn_library_match(brenn_library* library, const brenn_fingerprint* clip, uint32_t limit,
                        brenn_matches** out);
uint64_t brenn_matches_count(const brenn_matches* matches);
const char* brenn_matches_path(const brenn_matches* matches, uint64_t i);
double brenn_matches_similarity(const brenn_matches* matches, uint64_t i);
/* Where the clip starts in the track, in seconds. */
double brenn_matches_offset_s(const brenn_matches* matches, uint64_t i);
/* The same offset in blocks (the clip's block j pairs with the track's block
 * j + offset), and the block pairs the similarity rests on. */
int64_t brenn_matches_offset_blocks(const brenn_matches* matches, uint64_t i);
uint64_t brenn_matches_overlap_blocks(const brenn_matches* matches, uint64_t i);
/* 1 when the similarity reaches the library's match threshold. */
int32_t brenn_matches_is_match(const brenn_matches* matches, uint64_t i);
/* The best other offset of the same track (at least two blocks from the
 * best): returns 1 and fills *similarity and *offset_s (each may be NULL),
 * or returns 0 and sets them to 0 when the track has no other offset. */
int32_t brenn_matches_runner_up(const brenn_matches* matches, uint64_t i, double* similarity,
                                double* offset_s);
/* 1 when a runner-up (another track, or another offset of the best) scores
 * close to the best. */
int32_t brenn_matches_ambiguous(const brenn_matches* matches);
void brenn_matches_free(brenn_matches* matches);

typedef struct brenn_groups brenn_groups;
/* Groups of tracks that hold the same recording, with threads threads (0: the
 * number of cores the process may use). */
int brenn_library_duplicates(brenn_library* library, uint32_t threads, brenn_groups** out);
uint64_t brenn_groups_count(const brenn_groups* groups);
uint64_t brenn_groups_size(const brenn_groups* groups, uint64_t group);
const char* brenn_groups_path(const brenn_groups* groups, uint64_t group, uint64_t i);
/* The lowest similarity of any two files of the group. */
double brenn_groups_similarity(const brenn_groups* groups, uint64_t group);
void brenn_groups_free(brenn_groups* groups);

#ifdef __cplusplus
}
#endif

#endif /* BRENN_HOST_H */
