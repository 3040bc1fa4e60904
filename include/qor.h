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

#include <stdbool.h>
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

/* ---------------------------------------------------------------------------------------
 * Collector and analyzer
 *
 * Audio-quality analysis split across two threads. The collector runs on the audio thread: it
 * buffers blocks into model hops, adds low-level noise (about -65 dBFS) so the network never
 * sees digital silence, turns every hop into one spectrum frame and publishes the newest
 * analysis window (the model's frame count F of frames) after every hop. The analyzer runs on
 * any one other thread at a time: it takes the newest published window, runs the analysis
 * network over it and returns seven scores. The two hand windows over through a lock-free
 * triple buffer; neither ever waits for the other. Either handle may be destroyed first.
 * ------------------------------------------------------------------------------------- */
typedef struct QorCollector QorCollector;
typedef struct QorAnalyzer QorAnalyzer;

/*
 * QorAnalysisResult: the seven scores of one analysis, each from 0.0 to 1.0. For every score
 * but speaker_loudness, lower means less problematic audio.
 */
typedef struct QorAnalysisResult {
  /* Likelihood that downstream speech models fail on this audio. */
  float risk_score;
  /* Speaker distance and reverberance. */
  float speaker_reverb;
  /* Speaker loudness. */
  float speaker_loudness;
  /* Interference from additional speakers. */
  float interfering_speech;
  /* Ambient or environmental noise. */
  float noise;
  /* Artifacts of lossy speech codecs. */
  float codec_degradation;
  /* Dropouts and discontinuities (packet loss, frame erasure, jitter). */
  float packet_loss;
} QorAnalysisResult;

/*
 * qor_analyzer_pair_create: creates a collector and an analyzer from one analysis model.
 *
 * out_collector, out_analyzer: receive the new handles on success (untouched on failure).
 * model: the analysis model; the pair keeps its own reference to the loaded model, so the
 *        model handle may be destroyed first. All three required.
 *
 * The analyzer's usage-metrics session has fixed settings and never exports; the environment
 * plays no part. The collector starts uninitialised.
 *
 * Returns 0, or
 *   1   a pointer is null;
 *   105 the model is not an analysis model, or its network or sizes cannot serve one;
 *   7   the telemetry backend cannot be started.
 * The caller owns both handles (qor_collector_destroy, qor_analyzer_destroy). Any thread.
 */
QorErrorCode qor_analyzer_pair_create(QorCollector** out_collector, QorAnalyzer** out_analyzer,
                                      const QorModel* model) QOR_NOEXCEPT;

/*
 * qor_collector_initialize: fixes the stream of the collector.
 *
 * sample_rate: 8000..192000 Hz. block_size: the samples of every qor_collector_buffer call
 * (with variable_block_size, the largest number). Rebuilds the transform and the noise for
 * the rate, empties the window, and publishes an empty one (analyses fail with 7 until a full
 * window has been collected again). May be called again at any time to change the
 * configuration. Allocates: not for the audio thread.
 *
 * Returns 0, or 1 (null collector), or 4 (rate out of range, block size 0, a hop of 0 samples
 * at that rate, or sizes that cannot be allocated). After a failure the collector is not
 * initialised.
 */
QorErrorCode qor_collector_initialize(QorCollector* collector, uint32_t sample_rate, size_t block_size,
                                      bool variable_block_size) QOR_NOEXCEPT;

/*
 * qor_collector_buffer: hands one block of mono samples (full scale -1.0..1.0) to the
 * collector. The samples are only read. Honours a pending qor_analyzer_reset first (empties
 * the collector's buffers and window).
 *
 * Audio thread: never allocates, locks or waits.
 *
 * Returns 0, or 1 (null collector or samples), 3 (not initialised), or 5 (count differs from
 * the block size, or exceeds it with variable blocks; nothing is buffered).
 */
QorErrorCode qor_collector_buffer(QorCollector* collector, const float* samples,
                                  size_t count) QOR_NOEXCEPT;

/* qor_collector_destroy: releases the collector. Null does nothing. */
void qor_collector_destroy(QorCollector* collector) QOR_NOEXCEPT;

/*
 * qor_analyzer_analyze_buffered: runs the analysis network once over the newest window the
 * collector has published (the same window again when nothing new was published). While a
 * reset is pending, the silent window (all zeros) is analysed instead.
 *
 * Not for the audio thread: one forward pass of the network. One thread at a time.
 *
 * Returns 0 with *out written, or 1 (null analyzer or out), or 7 (no full window has been
 * collected since creation, initialisation or the last reset; *out untouched).
 */
QorErrorCode qor_analyzer_analyze_buffered(QorAnalyzer* analyzer,
                                           QorAnalysisResult* out) QOR_NOEXCEPT;

/*
 * qor_analyzer_reset: asks the collector to clear its buffers and window at its next
 * qor_collector_buffer call; until then analyses score the silent window, afterwards they
 * fail with 7 until a full window has been collected again. Real-time safe; any thread.
 *
 * Returns 0, or 1 (null analyzer).
 */
QorErrorCode qor_analyzer_reset(QorAnalyzer* analyzer) QOR_NOEXCEPT;

/*
 * qor_analyzer_terminate_session: ends the analyzer's usage-metrics session. Idempotent. May
 * block when it ends the last live session of the process. Returns 0, or 1 (null analyzer).
 */
QorErrorCode qor_analyzer_terminate_session(QorAnalyzer* analyzer) QOR_NOEXCEPT;

/*
 * qor_analyzer_destroy: releases the analyzer, ending its session first (may block as
 * qor_analyzer_terminate_session does). Null does nothing.
 */
void qor_analyzer_destroy(QorAnalyzer* analyzer) QOR_NOEXCEPT;

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QOR_H */
