/* The Brenn feature-extraction module as a host sees it: the one exported
 * function, the tables it returns, and the contract of every call.
 *
 * Installed with the module (PREFIX/lib/brenn/libbrenn.so) by
 * `make install PREFIX=DIR`. Plain C (C99) and C++; the module needs nothing
 * at run time but the C library.
 *
 * Loading
 *   void* lib = dlopen("PREFIX/lib/brenn/libbrenn.so", RTLD_NOW | RTLD_LOCAL);
 *   brenn_query_interface_fn query =
 *       (brenn_query_interface_fn)dlsym(lib, BRENN_QUERY_INTERFACE_SYMBOL);
 *   const brenn_table_slot* siggen = query("siggen");
 *
 * The query takes the name of a table, compared ignoring ASCII case:
 * "HalvoModuleInterface" (the base table, 7 slots), "siggen" (the signature
 * generator, 20 slots) or "workorder" (work-order records, 21 slots). Any
 * other name, and a null name, give null. The returned table lives inside
 * the module until it is unloaded; its contents never change and the host
 * must not write to it. Queries may be made from any number of threads at
 * once and return the same pointer with the same contents.
 *
 * A slot holds an integer or a function pointer, pointer-wide (32 bits in a
 * 32-bit process). Call a function slot by casting it to the type named
 * below, e.g. ((brenn_write_audio_fn)siggen[BRENN_SLOT_WRITE_AUDIO])(...).
 *
 * Ownership
 *   - The host owns every signature-generator instance from CreateSigGen to
 *     DestroySigGen, every work-order record from CreateWorkOrder to
 *     FreeWorkOrder, every brenn_result_info it passes and every buffer it
 *     writes from or reads into. The module keeps no pointer to a host
 *     buffer after a call returns.
 *   - The module owns the document text of an instance; GetFingerprint copies
 *     it into the host's buffer.
 *   - An instance is used by one thread at a time; different instances share
 *     nothing and may be used from different threads at once.
 *
 * Order of calls on one instance
 *   CreateSigGen; any number of WriteAudio calls with audio; one WriteAudio
 *   with samples null and byte count 0 (the end of the stream; it may be
 *   repeated); GetFingerprintSize; GetFingerprint with a buffer of at least
 *   that size; DestroySigGen. Destruction is allowed at any point. A size or
 *   fingerprint query before the end of the stream freezes the document at
 *   the blocks available then: later calls return the same text.
 */
#ifndef BRENN_MODULE_INTERFACE_H
#define BRENN_MODULE_INTERFACE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The name of the one exported function. */
#define BRENN_QUERY_INTERFACE_SYMBOL "HalvoModuleQueryInterface"

typedef uintptr_t brenn_table_slot;

/* Filled by every signature-generator call that is given one (a null
 * pointer is allowed where noted): code = the call's result, detail = the
 * engine's own code where there is one, else 0; text is left empty (at most
 * 255 characters and a terminating 0 when set). */
typedef struct brenn_result_info {
  int32_t code;
  int32_t detail;
  char text[256];
} brenn_result_info;

/* Result codes of the signature-generator calls. */
enum {
  BRENN_RESULT_OK = 0,
  BRENN_RESULT_FINGERPRINT_READY = 1, /* WriteAudio at the end of the stream: a document is available */
  BRENN_RESULT_NO_FINGERPRINT = 2,    /* too little audio for one feature block, or packing failed */
  BRENN_RESULT_ENGINE_ERROR = 4,      /* the audio could not be processed; detail holds why */
  BRENN_RESULT_ENGINE_REFUSED = 5,    /* CreateSigGen: format refused; detail holds why */
  BRENN_RESULT_BAD_ARGUMENT = 7,      /* null instance or out pointer, or a buffer too small */
  BRENN_RESULT_NO_MEMORY = 10
};

/* Slot counts of the three tables. Slots 0..6 of every table are a common
 * header: 0 and 4 hold 0, 1 the table's identifier text, 2 holds 1, 3 holds
 * 128, 5 and 6 functions that return 1. */
enum {
  BRENN_BASE_TABLE_SLOTS = 7,
  BRENN_SIGGEN_TABLE_SLOTS = 20,
  BRENN_WORKORDER_TABLE_SLOTS = 21
};

typedef brenn_table_slot* (*brenn_query_interface_fn)(const char* name);

/* ---- the common header (every table) ---- */
enum {
  BRENN_SLOT_IDENTIFIER = 1,   /* a const char*: "baseModuleID", "Brenn Feature Extraction Plugin"
                                  or "workorderModuleID" */
  BRENN_SLOT_HEADER_ONE_OF_INT = 5,
  BRENN_SLOT_HEADER_ONE = 6
};

/* Slot 5: ignores its argument and returns 1. */
typedef int32_t (*brenn_int_of_int_fn)(int32_t);
/* Slot 6: returns 1. The work-order table's slots 10 (returning 200) and
 * 11 (returning 1) have the same type. None of these functions does
 * anything else. */
typedef int32_t (*brenn_int_fn)(void);

/* ---- "siggen" ---- */
enum {
  BRENN_SLOT_SIGGEN_TABLE_BYTES = 8, /* an integer: the table size, 20 x sizeof(brenn_table_slot) */
  BRENN_SLOT_CREATE_SIGGEN = 10,
  BRENN_SLOT_DESTROY_SIGGEN = 11,
  BRENN_SLOT_GET_DESCRIPTION = 12,
  BRENN_SLOT_GET_ALGORITHM_NAME = 13,
  BRENN_SLOT_GET_ALGORITHM_VERSION = 14,
  BRENN_SLOT_WRITE_AUDIO = 15,
  BRENN_SLOT_GET_FINGERPRINT_SIZE = 16,
  BRENN_SLOT_GET_FINGERPRINT = 17
};

/* Creates an instance for interleaved 16-bit PCM (bitsPerSample 16) at one
 * of 11025, 16000, 22050, 24000, 32000, 44100, 48000 or 96000 Hz, with any
 * positive number of channels; reserved is ignored. On success *instance is
 * set and the result is 0. A null instance pointer gives 7; a refused format
 * gives 5 (*instance null); no memory gives 10. info may be null. */
typedef int32_t (*brenn_create_siggen_fn)(int32_t channels, int32_t sampleRate, int32_t bitsPerSample,
                                          int32_t reserved, void** instance, brenn_result_info* info);

/* Destroys *instance and sets it to null: 0. A null pointer, or a null
 * *instance, gives 7. An attached work-order record is detached, not freed.
 * info may be null. */
typedef int32_t (*brenn_destroy_siggen_fn)(void** instance, brenn_result_info* info);

/* The three texts of slots 12..14: "Brenn Feature Extractor", "Brenn" and
 * the version, "3.1". Constant strings owned by the module. */
typedef const char* (*brenn_text_fn)(void);

/* samples non-null (or byteCount non-zero): the next byteCount bytes of
 * audio, whole frames of channels x 2 bytes; the result is 0, or 4 when the
 * audio cannot be taken (the frames then do not count). samples null and
 * byteCount 0: the end of the stream; the result is 1 when a document is
 * available, 2 when the audio was too short for one. A null instance gives
 * 7 and touches nothing, not even info. */
typedef int32_t (*brenn_write_audio_fn)(void* instance, const void* samples, uint32_t byteCount,
                                        brenn_result_info* info);

/* *length = the document's size in bytes, its terminating 0 included: 0.
 * 2 when there is no document (no feature block); 7 for a null instance or
 * a null length pointer. */
typedef int32_t (*brenn_get_fingerprint_size_fn)(void* instance, uint32_t* length, brenn_result_info* info);

/* Copies the document, terminating 0 included, into destination: 0. 7 when
 * length is smaller than the size GetFingerprintSize reports, or for a null
 * instance; 2 when there is no document. */
typedef int32_t (*brenn_get_fingerprint_fn)(void* instance, char* destination, uint32_t length,
                                            brenn_result_info* info);

/* ---- "workorder" ---- */
enum {
  BRENN_SLOT_WORKORDER_TABLE_BYTES = 8, /* an integer: 21 x sizeof(brenn_table_slot) */
  BRENN_SLOT_WORKORDER_TWO_HUNDRED = 10, /* a brenn_int_fn returning 200 */
  BRENN_SLOT_WORKORDER_ONE = 11,         /* a brenn_int_fn returning 1 */
  BRENN_SLOT_CREATE_WORKORDER = 12,
  BRENN_SLOT_FREE_WORKORDER = 13,
  BRENN_SLOT_SET_WORKORDER_STRINGS = 14,
  BRENN_SLOT_WORKORDER_ZERO_A = 15,      /* a brenn_int_of_two_ints_fn returning 0 */
  BRENN_SLOT_WORKORDER_ZERO_B = 16,      /* the same function as slot 15 */
  BRENN_SLOT_GET_WORKORDER_ID = 17,
  BRENN_SLOT_GET_WORKORDER_STRING0 = 18,
  BRENN_SLOT_GET_WORKORDER_STRING1 = 19,
  BRENN_SLOT_GET_WORKORDER_STRING3 = 20
};

/* A record of four strings the host attaches to an instance; its third
 * string, the identifier, is written into the instance's document as a
 * WORKORDER_ID line. The host owns it. */
typedef struct brenn_work_order brenn_work_order;

/* Creates an empty record in *record and attaches it to instance (replacing
 * any record attached before): 0; -1 for a null out pointer or no memory. */
typedef int32_t (*brenn_create_work_order_fn)(brenn_work_order** record, void* instance);
/* Frees the record and its strings and detaches it from its instance: 0; -1
 * for null. */
typedef int32_t (*brenn_free_work_order_fn)(brenn_work_order* record);
/* Copies each string that is non-null and not empty into its field (null or
 * empty leave the field as it was): 0; -1 for a null record. The third is
 * the identifier; any bytes are written so that the document stays
 * well-formed XML on one line. */
typedef int32_t (*brenn_set_work_order_strings_fn)(brenn_work_order* record, const char* string0,
                                                   const char* string1, const char* identifier,
                                                   const char* string3);
/* A string of the record (owned by the record), or null when unset or for
 * a null record. */
typedef const char* (*brenn_work_order_text_fn)(brenn_work_order* record);
/* Slots 15 and 16: ignore both arguments and return 0. */
typedef int32_t (*brenn_int_of_two_ints_fn)(int32_t, int32_t);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif  /* BRENN_MODULE_INTERFACE_H */
