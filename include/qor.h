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
 * Records passed to entries
 * ------------------------------------------------------------------------------------- */

/*
 * QorOtelConfig: usage-metrics settings of one processor or voice-activity detector, passed
 * by pointer when the object is created. A null pointer instead means: every setting from the
 * environment (QOR_SDK_OTEL_ENABLE decides export, no session id, 60 s export interval).
 * The speech threshold of the signal-to-noise measure always comes from the environment
 * (QOR_SDK_OTEL_SNR_SPEECH_THRESHOLD, in dB), with or without this record.
 *
 * The record is read only during the create call; the core keeps its own copies.
 */
typedef struct QorOtelConfig {
  /* Export usage metrics: 0 = no, any other value = yes (1 is the documented true value).
   * Replaces QOR_SDK_OTEL_ENABLE. */
  uint8_t enable;
  /* Value of the session.id metric attribute: a NUL-terminated text, or NULL for an id the
   * session generates. Bytes that are not valid UTF-8 are accepted; each invalid sequence is
   * replaced by U+FFFD. Borrowed for the duration of the create call only. */
  const char* session_id;
  /* Period of the metrics export in milliseconds; 0 keeps the default of 60 seconds. */
  uint32_t export_interval_ms;
} QorOtelConfig;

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

/* ---------------------------------------------------------------------------------------
 * Models
 *
 * A QorModel is a loaded .qormodel file, memory-mapped read-only. The weights are used in
 * place, never copied. Every processor, VAD and analyzer created from a model holds its own
 * reference to the loaded model, so the model handle may be destroyed before them; the file
 * stays mapped until the last of them is gone.
 * ------------------------------------------------------------------------------------- */
typedef struct QorModel QorModel;

/*
 * qor_model_create_from_file: loads a model file.
 *
 * out:  receives the new handle on success (untouched on failure). Required.
 * path: NUL-terminated path in UTF-8. Required.
 *
 * Returns 0, or
 *   1   out or path is null;
 *   102 the path is not valid UTF-8 (checked before the file system is touched);
 *   103 the file cannot be opened, examined or memory-mapped (missing file, directory, FIFO);
 *   101 the container's format version is not 7;
 *   104 the container's data region is not 64-byte aligned in memory;
 *   100 any other defect of the container (truncation, bad magic, checksum or length
 *       mismatch, undecodable metadata, trailing bytes), or an identifier holding a NUL byte.
 * On failure everything acquired is released, the file descriptor included. The descriptor
 * is closed before the call returns in every case; only the mapping outlives it.
 * The caller owns the handle and releases it with qor_model_destroy. Any thread.
 */
QorErrorCode qor_model_create_from_file(QorModel** out, const char* path) QOR_NOEXCEPT;

/*
 * qor_model_destroy: releases the handle's reference to the loaded model. The file is unmapped
 * when no processor, VAD or analyzer made from the model remains. Null does nothing.
 */
void qor_model_destroy(QorModel* model) QOR_NOEXCEPT;

/*
 * qor_model_get_id: the model identifier, a NUL-terminated UTF-8 text owned by the handle and
 * valid (at the same address) until the handle is destroyed. Null for a null handle.
 * Any thread.
 */
const char* qor_model_get_id(const QorModel* model) QOR_NOEXCEPT;

/*
 * qor_model_get_optimal_block_size: the block size at which one block is exactly one model
 * hop at `sample_rate`, so the block adapter adds no latency:
 * floor(sample_rate * hop / model_rate). A sample rate of 0 (or a model rate of 0) gives 0;
 * the rate is not range checked here.
 *
 * Returns 0, or 1 when model or out is null. Any thread.
 */
QorErrorCode qor_model_get_optimal_block_size(const QorModel* model, uint32_t sample_rate,
                                              size_t* out) QOR_NOEXCEPT;

/*
 * qor_model_get_optimal_sample_rate: the model's own sample rate (48000 for fixed
 * enhancement models). Returns 0, or 1 when model or out is null. Any thread.
 */
QorErrorCode qor_model_get_optimal_sample_rate(const QorModel* model,
                                               uint32_t* out) QOR_NOEXCEPT;

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QOR_H */
