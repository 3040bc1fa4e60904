#pragma once
// TLS client configuration of the metrics export.

#include <string>
#include <string_view>

namespace qor_sdk_telemetry::tls {

enum class TlsVersion : unsigned char { Tls1_2, Tls1_3 };

struct TlsClientConfig {
  // Trust anchors as concatenated PEM certificates: the built-in roots only.
  std::string roots_pem;
  // Accepted protocol versions: TLS 1.3 and TLS 1.2, nothing older.
  TlsVersion min_version = TlsVersion::Tls1_2;
  TlsVersion max_version = TlsVersion::Tls1_3;
  // The peer's chain and host name are always verified; there is no client certificate and
  // the TLS library's default ciphers are used.
};

// The configuration every export client uses.
TlsClientConfig tls_client_config();

}  // namespace qor_sdk_telemetry::tls
