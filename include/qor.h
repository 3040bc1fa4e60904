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

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QOR_H */
