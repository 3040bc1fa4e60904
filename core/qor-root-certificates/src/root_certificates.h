#pragma once
// The built-in trust anchors of every outgoing TLS connection (metrics export, model
// downloads): the public web PKI root certificates of a pinned public bundle (the certifi
// package's Mozilla set), embedded at build time (a generated source). No trust store of the
// build machine or of the running system is ever consulted, so a private authority either
// trusts never reaches them.

#include <cstddef>
#include <string_view>

namespace qor_root_certificates {

// Every built-in root certificate as concatenated PEM blocks.
std::string_view builtin_roots_pem() noexcept;

// Number of certificates in builtin_roots_pem().
std::size_t builtin_root_count() noexcept;

}  // namespace qor_root_certificates
