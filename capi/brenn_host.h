/* brenn_host.h: the C interface of the brenn host library (libbrenn_host.so).
 *
 * What it offers: loading the feature-extraction module, fingerprinting an
 * audio file or a PCM buffer (any rate and channel count, converted as the
 * `brenn` program converts them), decoding a fingerprint document into its
 * feature blocks, comparing two fingerprints, the per-track summary, and a
 * fingerprint library (open, add, match, duplicates).
 *
 * Conventions, for every call:
 * - Every call that can fail returns an int status: BRENN_OK (0) or one of the
 *   BRENN_E_* codes. Nothing aborts the process and no C++ exception leaves
 *   the library. After a failure, brenn_last_error() gives a one-line message
 *   naming the file and the reason; brenn_status_text() names a code.
 * - Objects are opaque and created by the library. Whoever receives an object
 *   from a brenn_*_open/_load/fingerprint/decode/match/duplicates call owns it
 *   and frees it with the matching brenn_*_free or brenn_*_close, exactly once;
 *   freeing NULL does nothing. Pointers returned by accessors (strings, value
 *   arrays) belong to the object and stay valid until it is freed.
 * - A NULL argument where an object or output pointer is required returns
 *   BRENN_E_ARGUMENT and writes nothing. Output pointers are set to NULL
 *   (or their records zeroed) on failure.
 * - Thread safety: a brenn_module may be used by any number of threads at once
 *   (each fingerprint gets its own module instance). A brenn_fingerprint is
 *   immutable after creation and may be read from any thread. A
 *   brenn_library is used by one thread at a time (the caller serialises);
 *   separate library handles, even on one database file, are independent.
 *   brenn_last_error() is per thread.
 */
#ifndef BRENN_HOST_H
#define BRENN_HOST_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BRENN_HOST_API_VERSION 1

enum {
  BRENN_OK = 0,
  BRENN_E_ARGUMENT = 1,  /* a required argument is NULL or out of range */
  BRENN_E_MODULE = 2,    /* the module cannot be loaded, or it failed */
  BRENN_E_IO = 3,        /* a file cannot be opened, read or written */
  BRENN_E_AUDIO = 4,     /* not audio, truncated, or a format that cannot be used */
  BRENN_E_TOO_SHORT = 5, /* the audio is too short for one feature block */
  BRENN_E_DOCUMENT = 6,  /* not a well-formed fingerprint document */
  BRENN_E_DATABASE = 7,  /* the library database is unusable (newer, corrupt, locked) */
  BRENN_E_MEMORY = 8,    /* out of memory */
  BRENN_E_INTERNAL = 9   /* anything else; the message says what */
};

/* The number of values in a feature block. */
#define BRENN_BLOCK_VALUES 79

/* The API version this library implements (BRENN_HOST_API_VERSION). */
int brenn_api_version(void);
/* A fixed English name of a status code; never NULL. */
const char* brenn_status_text(int status);
/* The message of the last failing call on this thread ("" when none); valid
 * until the next call on this thread. */
const char* brenn_last_error(void);

/* ---- The module ---------------------------------------------------------- */

typedef struct brenn_module brenn_module;

/* Loads the module. path NULL or "": libbrenn.so beside this library, then the
 * install's lib/brenn folder, then the BRENN_MODULE environment variable. */
int brenn_module_load(const char* path, brenn_module** out);
void brenn_module_free(brenn_module* module);
/* The module's file, algorithm name and version (owned by the module). */
const char* brenn_module_path(const brenn_module* module);
const char* brenn_module_algorithm(const brenn_module* module);
const char* brenn_module_version(const brenn_module* module);

/* ---- Fingerprints -------------------------------------------------------- */

/* How audio is fed to the module; brenn_options_init sets the program's defaults. */
typedef struct brenn_options {
  uint32_t chunk_bytes; /* bytes per module write (default 4096) */
  int32_t resample;     /* 1 (default): convert rates the module does not take; 0: refuse them */
  int32_t rate;         /* 0 (default): the nearest accepted rate; else one of the eight */
} brenn_options;
void brenn_options_init(brenn_options* options);

typedef struct brenn_fingerprint brenn_fingerprint;

/* Fingerprints an audio file. options NULL: the defaults. */
int brenn_fingerprint_file(const brenn_module* module, const char* path,
                           const brenn_options* options, brenn_fingerprint** out);
/* Fingerprints interleaved PCM: frames frames of channels samples at rate Hz.
 * 16-bit integers as they are; floats scaled by 32768, rounded and clipped to
 * 16 bits (full scale is -1..1). */
int brenn_fingerprint_pcm_s16(const brenn_module* module, const int16_t* samples, uint64_t frames,
                              uint32_t channels, uint32_t rate, const brenn_options* options,
                              brenn_fingerprint** out);
int brenn_fingerprint_pcm_f32(const brenn_module* module, const float* samples, uint64_t frames,
                              uint32_t channels, uint32_t rate, const brenn_options* options,
                              brenn_fingerprint** out);
/* Decodes the first document of text (length bytes; a trailing line feed is
 * fine) with the program's strict reader. */
int brenn_decode(const char* text, size_t length, brenn_fingerprint** out);
void brenn_fingerprint_free(brenn_fingerprint* fingerprint);

/* The document text (NUL-terminated; *length, if not NULL, gets its length). */
const char* brenn_fingerprint_document(const brenn_fingerprint* fp, size_t* length);
/* The number of feature blocks, and their values: block_count rows of
 * BRENN_BLOCK_VALUES floats, oldest block first. */
uint64_t brenn_fingerprint_block_count(const brenn_fingerprint* fp);
const float* brenn_fingerprint_values(const brenn_fingerprint* fp);
/* The audio format as the document states it, and the audio's duration. */
uint32_t brenn_fingerprint_sample_rate(const brenn_fingerprint* fp);
uint32_t brenn_fingerprint_channels(const brenn_fingerprint* fp);
double brenn_fingerprint_duration_s(const brenn_fingerprint* fp);

/* The column name of value index (0..78), NULL beyond. */
const char* brenn_column_name(uint32_t index);
/* Time of block i: the centre of its analysis window, and its start (clamped at 0). */
double brenn_block_centre_s(uint64_t block);
double brenn_block_start_s(uint64_t block);

/* ---- Comparing and describing -------------------------------------------- */

typedef struct brenn_comparison {
  double similarity;      /* 0..1, 1 for identical blocks */
  int64_t offset_blocks;  /* B's audio starts this many blocks into A (negative: A into B) */
  double offset_s;
  uint64_t overlap_blocks;
} brenn_comparison;
int brenn_compare(const brenn_fingerprint* a, const brenn_fingerprint* b, brenn_comparison* out);

typedef struct brenn_summary {
  double duration_s;
  double tempo_bpm;
  int32_t steady_beat;     /* 1 when the evidence for a steady beat is good */
  int32_t key_minor;       /* 0 major, 1 minor */
  int32_t key_accidentals; /* 0..6 sharps or flats */
  char key_mode[8];        /* "major" or "minor" */
  char keys[2][16];        /* the two keys the accidentals leave possible */
} brenn_summary;
int brenn_describe(const brenn_fingerprint* fp, brenn_summary* out);

/* ---- The library --------------------------------------------------------- */

typedef struct brenn_library brenn_library;

/* Opens (creating it when missing) a library database; path NULL: the
 * default, $XDG_DATA_HOME/brenn/library.sqlite. */
int brenn_library_open(const char* path, brenn_library** out);
void brenn_library_close(brenn_library* library);
/* Adds an audio file (fingerprinted at the library's canonical rate), or
 * refreshes it when its size or time changed. *added (may be NULL) is 1 when
 * it was written, 0 when it was already up to date. */
int brenn_library_add_file(brenn_library* library, const brenn_module* module, const char* path,
                           int32_t* added);
/* Adds a fingerprint made elsewhere (for example on a cluster worker) under
 * path, with the file's size and modification time (nanoseconds). */
int brenn_library_add_fingerprint(brenn_library* library, const char* path, uint64_t size,
                                  int64_t mtime_ns, const brenn_fingerprint* fp);
/* *current is 1 when the library holds path with this size and time. */
int brenn_library_is_current(brenn_library* library, const char* path, uint64_t size,
                             int64_t mtime_ns, int32_t* current);
/* The rate every library entry is fingerprinted at (the recommended
 * canonical rate for collections of mixed rates). */
int32_t brenn_canonical_rate(void);
/* The number of tracks in the library. */
int brenn_library_track_count(brenn_library* library, uint64_t* count);

typedef struct brenn_matches brenn_matches;
/* The best tracks for a clip, best first, at most limit (0: the default). */
int brenn_library_match(brenn_library* library, const brenn_fingerprint* clip, uint32_t limit,
                        brenn_matches** out);
uint64_t brenn_matches_count(const brenn_matches* matches);
const char* brenn_matches_path(const brenn_matches* matches, uint64_t i);
double brenn_matches_similarity(const brenn_matches* matches, uint64_t i);
double brenn_matches_offset_s(const brenn_matches* matches, uint64_t i);
int32_t brenn_matches_is_match(const brenn_matches* matches, uint64_t i);
void brenn_matches_free(brenn_matches* matches);

typedef struct brenn_groups brenn_groups;
/* Groups of tracks that hold the same recording. */
int brenn_library_duplicates(brenn_library* library, brenn_groups** out);
uint64_t brenn_groups_count(const brenn_groups* groups);
uint64_t brenn_groups_size(const brenn_groups* groups, uint64_t group);
const char* brenn_groups_path(const brenn_groups* groups, uint64_t group, uint64_t i);
double brenn_groups_similarity(const brenn_groups* groups, uint64_t group);
void brenn_groups_free(brenn_groups* groups);

#ifdef __cplusplus
}
#endif

#endif /* BRENN_HOST_H */
