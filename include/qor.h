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
  /* A parameter value lies outside its range (NaN included), or a parameter id is unknown. */
  QOR_ERROR_PARAMETER_OUT_OF_RANGE = 2,
  /* The object has not been initialised successfully. */
  QOR_ERROR_NOT_INITIALIZED = 3,
  /* Sample rate outside 8000..192000 Hz, block size 0, or a hop of 0 samples at that rate. */
  QOR_ERROR_AUDIO_CONFIG_UNSUPPORTED = 4,
  /* The number of samples passed differs from the initialised block size (or exceeds it when
   * variable blocks were chosen). */
  QOR_ERROR_AUDIO_CONFIG_MISMATCH = 5,
  /* An internal failure without a code of its own (no usable analysis window, a VAD without its
   * model decision, a telemetry backend that cannot be started, a target-speaker model without
   * its speaker embedding). */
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
  /* The model kind does not fit the object being created, or the network in the file is not
   * one this object can drive. */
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

/*
 * qor_telemetry_wait_final_exports: the wait owed by a call that ended the last live telemetry
 * session without waiting (the *_terminate_session_nowait entries), for at most timeout_ms
 * milliseconds. The wait lasts until every session ended so far has made its final export,
 * and ends at the latest the export time-out plus 2 s after the last of them was ended.
 *
 * Returns true when the wait is over (also when there is nothing to wait for), false when
 * timeout_ms passed first; calling again continues the same wait. Control thread.
 */
bool qor_telemetry_wait_final_exports(uint32_t timeout_ms) QOR_NOEXCEPT;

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
QorErrorCode qor_model_get_optimal_sample_rate(const QorModel* model, uint32_t* out) QOR_NOEXCEPT;

/* ---------------------------------------------------------------------------------------
 * Processors and voice-activity detectors
 *
 * A QorProcessor enhances mono f32 audio in place, block by block, with an enhancement model
 * (kinds Enhancement and FixedEnhancement). A QorVad runs a dedicated voice-activity model
 * (kind Vad) and never writes the caller's samples; its decision is read through a
 * QorVadContext.
 *
 * Threads: create, initialize and destroy belong on a control thread; process runs on one
 * audio thread at a time per object and never allocates, locks or waits. The layer does not
 * serialise calls on one object: the caller must not overlap them. Tuning and reading results
 * from other threads goes through the context handles below, never through the object.
 *
 * Telemetry: each object has a usage-telemetry session from its creation until it is
 * destroyed or its session is terminated. Ending a session returns at once unless it is the
 * last live session of the process; that call waits until every ended session has made its
 * final export. The first create call of the process starts the telemetry thread.
 * ------------------------------------------------------------------------------------- */
typedef struct QorProcessor QorProcessor;
typedef struct QorVad QorVad;

/*
 * qor_processor_create: a new processor over an enhancement model.
 *
 * out:   receives the new handle on success (untouched on failure). Required.
 * model: the loaded model; read, not changed. Required. The processor keeps its own reference
 *        to the loaded model, so the model handle may be destroyed first.
 * otel:  usage-metrics settings, read during the call only; null takes every setting from the
 *        environment (see QorOtelConfig).
 *
 * Returns 0, or
 *   1   out or model is null;
 *   105 the model is not of kind Enhancement or FixedEnhancement, or its network or settings
 *       are not ones a processor can run (a voice-activity or analysis model, for instance);
 *   7   the telemetry backend cannot be started.
 * Nothing stays allocated on failure. The processor starts uninitialised; its enhancement
 * level is the model's default (1.0 when the model has none), bypass off.
 * The caller owns the handle and releases it with qor_processor_destroy. Control thread.
 */
QorErrorCode qor_processor_create(QorProcessor** out, const QorModel* model,
                                  const QorOtelConfig* otel) QOR_NOEXCEPT;

/*
 * qor_processor_destroy: ends the processor's telemetry session (which may wait, see above)
 * and frees it with everything it holds. Contexts made from it stay valid and usable; they
 * read the last values written. Null does nothing. Control thread, never during a process
 * call on the same processor.
 */
void qor_processor_destroy(QorProcessor* processor) QOR_NOEXCEPT;

/*
 * qor_processor_initialize: fixes the audio configuration, and may be called again at any
 * time to change it.
 *
 * sample_rate:         8000 ... 192000 Hz.
 * block_size:          samples per process call, at least 1.
 * variable_block_size: true lets each process call pass any count from 0 to block_size; false
 *                      requires exactly block_size.
 *
 * Returns 0, or
 *   1   processor is null;
 *   4   the rate is out of range, the block size is 0, or the model's hop is 0 samples at that
 *       rate (or the sizes cannot be allocated); the processor is then uninitialised and
 *       process answers 3 until an initialisation succeeds.
 * Success resets the model's state and fixes the delay that contexts report. Allocates.
 * Control thread.
 */
QorErrorCode qor_processor_initialize(QorProcessor* processor, uint32_t sample_rate,
                                      size_t block_size, bool variable_block_size) QOR_NOEXCEPT;

/*
 * qor_processor_process: enhances one block in place.
 *
 * audio: n samples, full scale -1.0 ... 1.0 (louder samples are processed, not refused);
 *        overwritten with as many enhanced samples, delayed by the delay contexts report.
 *        Required, also when n is 0. Borrowed for the call only.
 * n:     exactly the block size, or 0 ... block size with variable blocks.
 *
 * Returns 0, or
 *   1   processor or audio is null (audio untouched);
 *   3   the processor has not been initialised successfully (audio untouched);
 *   5   n does not fit the block size; the audio is overwritten with zeros;
 *   7   an internal processing failure (audio untouched).
 * Parameters and reset requests written through contexts are taken at the start of the call,
 * also by a call answered with 5. Audio thread: no allocation, lock or wait.
 */
QorErrorCode qor_processor_process(QorProcessor* processor, float* audio, size_t n) QOR_NOEXCEPT;

/*
 * qor_processor_terminate_session: ends the processor's telemetry session now instead of at
 * destruction; the processor keeps working, only its usage metrics stop. May wait (see
 * above).
 *
 * Returns 0 (also when the session had already ended), or 1 when processor is null.
 * Control thread, never during a process call on the same processor.
 */
QorErrorCode qor_processor_terminate_session(QorProcessor* processor) QOR_NOEXCEPT;

/*
 * qor_processor_terminate_session_nowait: ends the session as qor_processor_terminate_session
 * does, but never waits. *wait_owed receives true when this call ended the last live session
 * of the process: the wait that qor_processor_terminate_session would make is then the
 * caller's, made with qor_telemetry_wait_final_exports (for example in slices, so as to stay
 * responsive to interrupts), or left out. Destroying the processor afterwards does not wait.
 *
 * Returns 0 (also when the session had already ended: *wait_owed false), or 1 when processor
 * or wait_owed is null. Control thread, never during a process call on the same processor.
 */
QorErrorCode qor_processor_terminate_session_nowait(QorProcessor* processor,
                                                    bool* wait_owed) QOR_NOEXCEPT;

/*
 * qor_vad_create: a new voice-activity detector over a voice-activity model.
 *
 * out, model, otel: as for qor_processor_create.
 *
 * Returns 0, or
 *   1   out or model is null;
 *   105 the model is not of kind Vad, or its network is not one the detector can run;
 *   7   the telemetry backend cannot be started.
 * Nothing stays allocated on failure. The detector starts uninitialised. The caller owns the
 * handle and releases it with qor_vad_destroy. Control thread.
 */
QorErrorCode qor_vad_create(QorVad** out, const QorModel* model,
                            const QorOtelConfig* otel) QOR_NOEXCEPT;

/*
 * qor_vad_destroy: as qor_processor_destroy, for a detector; its contexts stay usable.
 * Null does nothing. Control thread.
 */
void qor_vad_destroy(QorVad* vad) QOR_NOEXCEPT;

/*
 * qor_vad_initialize: as qor_processor_initialize (codes 0, 1, 4). The detector keeps a copy
 * buffer of block_size samples for the audio it judges; it is released at the start of the
 * call, so a failed initialisation leaves the detector uninitialised. A copy buffer that
 * cannot be allocated gives 4 as well. Control thread.
 */
QorErrorCode qor_vad_initialize(QorVad* vad, uint32_t sample_rate, size_t block_size,
                                bool variable_block_size) QOR_NOEXCEPT;

/*
 * qor_vad_process: judges one block; the caller's samples are read, never written.
 *
 * audio: n samples. Required, also when n is 0. Borrowed for the call only.
 * n:     exactly the block size, or 0 ... block size with variable blocks.
 *
 * Returns 0, or
 *   1   vad or audio is null;
 *   3   the detector has not been initialised successfully;
 *   5   n does not fit the block size.
 * The decision and the model's probability are published to the detector's contexts at every
 * model hop. Audio thread: no allocation, lock or wait.
 */
QorErrorCode qor_vad_process(QorVad* vad, const float* audio, size_t n) QOR_NOEXCEPT;

/*
 * qor_vad_terminate_session: as qor_processor_terminate_session, for a detector (codes 0, 1).
 */
QorErrorCode qor_vad_terminate_session(QorVad* vad) QOR_NOEXCEPT;

/*
 * qor_vad_terminate_session_nowait: as qor_processor_terminate_session_nowait, for a detector.
 */
QorErrorCode qor_vad_terminate_session_nowait(QorVad* vad, bool* wait_owed) QOR_NOEXCEPT;

/* ---------------------------------------------------------------------------------------
 * Contexts
 *
 * A context tunes a running processor or detector and reads its results without touching
 * the object: it holds counted references to records the object shares, never to the object
 * itself. Every context entry may be called from any thread at any time, also while the
 * object processes and after it was destroyed (reads then give the last values written).
 * Each call reads or writes single values, without locks or waiting; a write takes effect at
 * the start of the object's next process call. The caller owns each context from its create
 * call to its destroy call; destroying a null context does nothing.
 *
 * Parameter ids are plain unsigned numbers. An id this layer does not know is answered with
 * 2 by every get and set entry, which then writes nothing.
 * ------------------------------------------------------------------------------------- */
typedef struct QorProcessorContext QorProcessorContext;
typedef struct QorEnergyVadContext QorEnergyVadContext;
typedef struct QorVadContext QorVadContext;

/* Parameters of a processor context. */
typedef uint32_t QorProcessorParameter;
enum {
  /* 0.0 ... 1.0; any value above 0 turns bypass on (the processor returns its input, delayed
   * as usual); reads give 1.0 or 0.0. */
  QOR_PROCESSOR_PARAMETER_BYPASS = 0,
  /* 0.0 ... 1.0: the share of enhanced signal in the output. At 0 the model stops running
   * unless voice-activity detection is in use. */
  QOR_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL = 1
};

/* Parameters of the two voice-activity contexts. */
typedef uint32_t QorVadParameter;
enum {
  /* Seconds that speech is held after the signal stops qualifying: 0.0 up to the maximum the
   * vote window carries at the current configuration, 300 model hops. */
  QOR_VAD_PARAMETER_SPEECH_HOLD_DURATION = 0,
  /* Energy detector: 1.0 ... 15.0 (the energy threshold is 10^-sensitivity). VAD model:
   * 0.0 ... 1.0 (the probability threshold). */
  QOR_VAD_PARAMETER_SENSITIVITY = 1,
  /* Seconds the signal must qualify before speech is declared: 0.0 ... 1.0. */
  QOR_VAD_PARAMETER_MINIMUM_SPEECH_DURATION = 2
};

/*
 * qor_processor_context_create: a new context of `processor` (read, not changed).
 * Returns 0, or 1 when out or processor is null. Any thread not racing the processor's
 * destruction. Release with qor_processor_context_destroy.
 */
QorErrorCode qor_processor_context_create(QorProcessorContext** out,
                                          const QorProcessor* processor) QOR_NOEXCEPT;

/* qor_processor_context_destroy: frees the context. Null does nothing. Any thread. */
void qor_processor_context_destroy(QorProcessorContext* context) QOR_NOEXCEPT;

/*
 * qor_processor_context_get_audio_delay: how many samples the processed audio lags its input.
 * Before the first successful initialisation this is the model's own delay at its own rate;
 * afterwards the buffering latency plus the model's delay at the stream rate.
 * Returns 0, or 1 when context or out is null. Any thread.
 */
QorErrorCode qor_processor_context_get_audio_delay(const QorProcessorContext* context,
                                                   size_t* out) QOR_NOEXCEPT;

/*
 * qor_processor_context_get_parameter: the current value of parameter `id`.
 * Returns 0, or 1 when context or out is null, or 2 for an unknown id (out untouched).
 * Any thread.
 */
QorErrorCode qor_processor_context_get_parameter(const QorProcessorContext* context,
                                                 QorProcessorParameter id, float* out) QOR_NOEXCEPT;

/*
 * qor_processor_context_set_parameter: sets parameter `id` for the next process call.
 * Returns 0, or 1 when context is null, or 2 when the value lies outside 0.0 ... 1.0 (NaN
 * included) or the id is unknown; nothing is stored then. Any thread.
 */
QorErrorCode qor_processor_context_set_parameter(QorProcessorContext* context,
                                                 QorProcessorParameter id,
                                                 float value) QOR_NOEXCEPT;

/*
 * qor_processor_context_reset: asks the processor to clear its buffered audio and the model's
 * state at its next process call. Returns 0, or 1 when context is null. Any thread.
 */
QorErrorCode qor_processor_context_reset(QorProcessorContext* context) QOR_NOEXCEPT;

/*
 * qor_energy_vad_context_create: a new context of the energy voice-activity detector that
 * runs beside enhancement, judging the enhanced signal.
 *
 * From this call on the processor keeps its model running even at enhancement level 0, so the
 * detector always has an enhanced signal to judge; destroying the context does not undo that.
 * Returns 0, or 1 when out or processor is null, or 105 when the processor's model has no
 * energy detector. Any thread not racing the processor's destruction. Release with
 * qor_energy_vad_context_destroy.
 */
QorErrorCode qor_energy_vad_context_create(QorEnergyVadContext** out,
                                           const QorProcessor* processor) QOR_NOEXCEPT;

/* qor_energy_vad_context_destroy: frees the context. Null does nothing. Any thread. */
void qor_energy_vad_context_destroy(QorEnergyVadContext* context) QOR_NOEXCEPT;

/*
 * qor_energy_vad_context_get_parameter: the current value of a QorVadParameter.
 * Returns 0, or 1 when context or out is null, or 2 for an unknown id (out untouched).
 * Any thread.
 */
QorErrorCode qor_energy_vad_context_get_parameter(const QorEnergyVadContext* context,
                                                  QorVadParameter id, float* out) QOR_NOEXCEPT;

/*
 * qor_energy_vad_context_set_parameter: sets a QorVadParameter for the next process call
 * (ranges under QorVadParameter, bounds included; sensitivity 1.0 ... 15.0).
 * Returns 0, or 1 when context is null, or 2 when the value is out of range (NaN included) or
 * the id is unknown; nothing is stored then. Any thread.
 */
QorErrorCode qor_energy_vad_context_set_parameter(QorEnergyVadContext* context, QorVadParameter id,
                                                  float value) QOR_NOEXCEPT;

/*
 * qor_energy_vad_context_is_speech_detected: the detector's decision at the last processed
 * hop. Returns 0, or 1 when context or out is null. Any thread.
 */
QorErrorCode qor_energy_vad_context_is_speech_detected(const QorEnergyVadContext* context,
                                                       bool* out) QOR_NOEXCEPT;

/*
 * qor_energy_vad_context_get_prediction_delay: how many samples the decision lags the input
 * (the processor's audio delay). Returns 0, or 1 when context or out is null. Any thread.
 */
QorErrorCode qor_energy_vad_context_get_prediction_delay(const QorEnergyVadContext* context,
                                                         size_t* out) QOR_NOEXCEPT;

/*
 * qor_energy_vad_context_reset: clears the published decision now and asks the detector to
 * restart its gate and decision history at its next hop; the enhancement itself is not reset.
 * Returns 0, or 1 when context is null. Any thread.
 */
QorErrorCode qor_energy_vad_context_reset(QorEnergyVadContext* context) QOR_NOEXCEPT;

/*
 * qor_vad_context_create: a new context of a voice-activity detector (read, not changed).
 * Returns 0, or 1 when out or vad is null, or 7 when the detector has no model decision
 * (never the case for a detector made by qor_vad_create). Any thread not racing the
 * detector's destruction. Release with qor_vad_context_destroy.
 */
QorErrorCode qor_vad_context_create(QorVadContext** out, const QorVad* vad) QOR_NOEXCEPT;

/* qor_vad_context_destroy: frees the context. Null does nothing. Any thread. */
void qor_vad_context_destroy(QorVadContext* context) QOR_NOEXCEPT;

/*
 * qor_vad_context_get_parameter: the current value of a QorVadParameter.
 * Returns 0, or 1 when context or out is null, or 2 for an unknown id (out untouched).
 * Any thread.
 */
QorErrorCode qor_vad_context_get_parameter(const QorVadContext* context, QorVadParameter id,
                                           float* out) QOR_NOEXCEPT;

/*
 * qor_vad_context_set_parameter: sets a QorVadParameter for the next process call (ranges
 * under QorVadParameter, bounds included; sensitivity 0.0 ... 1.0). A changed hold or
 * sensitivity clears the vote history there.
 * Returns 0, or 1 when context is null, or 2 when the value is out of range (NaN included) or
 * the id is unknown; nothing is stored then. Any thread.
 */
QorErrorCode qor_vad_context_set_parameter(QorVadContext* context, QorVadParameter id,
                                           float value) QOR_NOEXCEPT;

/*
 * qor_vad_context_get_raw_probability: the model's speech probability at the last processed
 * hop (0.0 before the first and after a reset). Returns 0, or 1 when context or out is null.
 * Any thread.
 */
QorErrorCode qor_vad_context_get_raw_probability(const QorVadContext* context,
                                                 float* out) QOR_NOEXCEPT;

/*
 * qor_vad_context_is_speech_detected: the decision at the last processed hop.
 * Returns 0, or 1 when context or out is null. Any thread.
 */
QorErrorCode qor_vad_context_is_speech_detected(const QorVadContext* context,
                                                bool* out) QOR_NOEXCEPT;

/*
 * qor_vad_context_get_prediction_delay: how many samples the decision lags the input (the
 * detector's total delay). Returns 0, or 1 when context or out is null. Any thread.
 */
QorErrorCode qor_vad_context_get_prediction_delay(const QorVadContext* context,
                                                  size_t* out) QOR_NOEXCEPT;

/*
 * qor_vad_context_reset: clears the published decision and probability now and asks the
 * detector for a full reset (buffered audio, model state, vote history) at its next process
 * call. Returns 0, or 1 when context is null. Any thread.
 */
QorErrorCode qor_vad_context_reset(QorVadContext* context) QOR_NOEXCEPT;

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
QorErrorCode qor_collector_initialize(QorCollector* collector, uint32_t sample_rate,
                                      size_t block_size, bool variable_block_size) QOR_NOEXCEPT;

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
 * qor_analyzer_terminate_session_nowait: as qor_processor_terminate_session_nowait, for an
 * analyzer (codes 0, 1).
 */
QorErrorCode qor_analyzer_terminate_session_nowait(QorAnalyzer* analyzer,
                                                   bool* wait_owed) QOR_NOEXCEPT;

/*
 * qor_analyzer_destroy: releases the analyzer, ending its session first (may block as
 * qor_analyzer_terminate_session does). Null does nothing.
 */
void qor_analyzer_destroy(QorAnalyzer* analyzer) QOR_NOEXCEPT;

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QOR_H */
