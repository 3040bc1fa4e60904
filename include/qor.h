/*
 * qor.h: the C entry layer of the qor_sdk core.
 *
 * Every entry point is a plain C function named qor_<family>_<operation>. Entries that can
 * fail return a QorErrorCode (0 on success) and write their results through output pointers;
 * an output pointer is written only when the call succeeds. Pointer arguments are checked
 * first, in argument order: a null required pointer returns QOR_ERROR_NULL_POINTER (1) and
 * nothing else happens.
 *
 * Handles are opaque records owned by the caller from the create call to the matching
 * destroy call. Destroying a null handle does nothing. No C++ exception ever crosses this
 * layer.
 */
#ifndef QOR_H
#define QOR_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define QOR_NOEXCEPT noexcept
#else
#define QOR_NOEXCEPT
#endif

/* ---------------------------------------------------------------------------------------
 * Result codes
 *
 * Every entry that can fail returns one of these values and no other.
 * ------------------------------------------------------------------------------------- */
typedef int32_t QorErrorCode;

enum {
  /* The call did what it was asked. */
  QOR_ERROR_SUCCESS = 0,
  /* A required pointer argument was null. Checked before anything else; nothing happened. */
  QOR_ERROR_NULL_POINTER = 1,
  /* A parameter value lies outside its range (NaN included). */
  QOR_ERROR_PARAMETER_OUT_OF_RANGE = 2,
  /* The object has not been initialised successfully. */
  QOR_ERROR_NOT_INITIALIZED = 3,
  /* Sample rate outside 8000..192000 Hz, block size 0, or a hop of 0 samples at that rate. */
  QOR_ERROR_AUDIO_CONFIG_UNSUPPORTED = 4,
  /* The number of samples passed differs from the initialised block size (or exceeds it when
   * variable blocks were chosen). */
  QOR_ERROR_AUDIO_CONFIG_MISMATCH = 5,
  /* An internal failure without a code of its own. */
  QOR_ERROR_INTERNAL = 7,
  /* The model file is not a valid container, or its identifier cannot be made a C string. */
  QOR_ERROR_MODEL_INVALID = 100,
  /* The container's format version is not the one this build reads (7). */
  QOR_ERROR_MODEL_VERSION_UNSUPPORTED = 101,
  /* The path is not valid UTF-8. */
  QOR_ERROR_FILE_PATH_INVALID = 102,
  /* The file cannot be opened, examined or memory-mapped. */
  QOR_ERROR_FILE_SYSTEM = 103,
  /* The container's data region does not start on a 64-byte boundary in memory. */
  QOR_ERROR_MODEL_DATA_UNALIGNED = 104,
  /* The model kind does not fit the object being created. */
  QOR_ERROR_MODEL_TYPE_UNSUPPORTED = 105
};

/* ---------------------------------------------------------------------------------------
 * Global entries
 * ------------------------------------------------------------------------------------- */

/*
 * qor_get_sdk_version: the version of this core library.
 *
 * Returns a pointer to a constant NUL-terminated text ("0.25.1" for this build), owned by the
 * library and valid for the life of the process; never null. Any thread, any time.
 */
const char* qor_get_sdk_version(void) QOR_NOEXCEPT;

/*
 * qor_get_compatible_model_version: the model container format version this build reads.
 *
 * Returns 7, the only format version the model reader accepts. Any thread, any time.
 */
uint32_t qor_get_compatible_model_version(void) QOR_NOEXCEPT;

/*
 * qor_set_sdk_id: declares which host binding calls the core (reported by usage telemetry).
 *
 * id: 0..9. Larger values are ignored. The first id accepted is kept for the whole process;
 * later calls change nothing. Returns nothing. Any thread; racing calls keep exactly one id.
 */
void qor_set_sdk_id(uint32_t id) QOR_NOEXCEPT;

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QOR_H */
