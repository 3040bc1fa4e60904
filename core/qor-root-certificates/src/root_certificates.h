#pragma once
// The built-in trust anchors of every outgoing TLS connection (metrics export, model
// downloads): the public web PKI root certificates, embedded at build time from the build
// machine's CA bundle (a generated source). The operating system's certificate store is never
// consulted at run time.

#include <cstddef>
#include <string_view>

namespace qor_root_certificates {

// Every built-in root certificate as concatenated PEM blocks.
std::string_view builtin_roots_pem() noexcept;

// Number of certificates in builtin_roots_pem().
std::size_t builtin_root_count() noexcept;

}  // namespace qor_root_certificates
