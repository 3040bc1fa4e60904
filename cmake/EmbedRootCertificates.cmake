# Turns a PEM certificate bundle into a C++ source that holds the certificates, so that the
# program carries its own trust anchors and never reads a certificate file at run time.
#
#   cmake -DBUNDLE=<pem file> -DORIGIN=<name and version of the bundle> -DOUTPUT=<source to write>
#         -P EmbedRootCertificates.cmake
#
# Only the CERTIFICATE blocks are kept (comments and other blocks of the bundle are dropped);
# each becomes one raw string literal, which base64 text can never end early.

if(NOT EXISTS "${BUNDLE}")
  message(FATAL_ERROR "certificate bundle ${BUNDLE} not found")
endif()
file(READ "${BUNDLE}" _bundle)
string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----" _certs
       "${_bundle}")
list(LENGTH _certs _count)
if(_count EQUAL 0)
  message(FATAL_ERROR "certificate bundle ${BUNDLE} holds no certificate")
endif()

set(_body "")
foreach(_cert IN LISTS _certs)
  string(APPEND _body "    R\"pem(${_cert}\n)pem\"\n")
endforeach()

file(WRITE "${OUTPUT}.tmp"
"// Generated from ${ORIGIN} at build time; do not edit.
#include \"core/qor-root-certificates/src/root_certificates.h\"

namespace qor_root_certificates {

namespace {
constexpr char kRootsPem[] =
${_body};
}  // namespace

std::string_view builtin_roots_pem() noexcept { return {kRootsPem, sizeof kRootsPem - 1}; }

std::size_t builtin_root_count() noexcept { return ${_count}; }

}  // namespace qor_root_certificates
")
# Replaced only when changed, so an unchanged bundle does not rebuild the library.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
