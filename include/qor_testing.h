#ifndef QOR_TESTING_H
#define QOR_TESTING_H
/*
 * Test-only entries of the core. They exist only in builds made for the test suites (the
 * GoogleTest trees and the Python module built with its test hooks); a module users install
 * has none of them.
 */

#include "include/qor.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * qor_testing_vad_create_scripted: a voice-activity detector over `model` (a voice-activity
 * model) whose network is replaced by a script: the k-th hop the detector judges after its
 * creation, its last initialisation or its last reset gets the speech probability scores[k],
 * and every hop past the end of the script gets 0.0. Everything else (the decision stage, the
 * contexts, the buffering) is the detector of qor_vad_create; the telemetry settings come
 * from the environment.
 *
 * scores: `count` probabilities, copied during the call (may be null when count is 0).
 *
 * Returns 0, or 1 when out or model is null (or scores is null with a count above 0), 105
 * when the model is not of kind Vad, 7 when the telemetry backend cannot be started.
 * Release with qor_vad_destroy. Control thread.
 */
QorErrorCode qor_testing_vad_create_scripted(QorVad** out, const QorModel* model,
                                             const float* scores, size_t count) QOR_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* QOR_TESTING_H */
