/*
 * Fills the trust anchors with an owned copy of the built-in root certificates; the protocol
 * versions keep their struct defaults.
 */
#include "core/qor-sdk-telemetry/src/tls.h"

#include "core/qor-root-certificates/src/root_certificates.h"

namespace qor_sdk_telemetry::tls {

TlsClientConfig tls_client_config() {
  TlsClientConfig config;
  config.roots_pem = std::string(qor_root_certificates::builtin_roots_pem());
  return config;
}

}  // namespace qor_sdk_telemetry::tls
