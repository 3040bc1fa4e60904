// The built-in trust anchors: exactly the certificates of the pinned public bundle, whatever
// the build machine trusts and whatever its installed copy of the bundle holds, with a chain
// check that accepts the public roots and refuses a private authority. The list of the pinned
// release's roots comes from the build (QOR_TEST_PINNED_ROOTS); the certificates are compared
// by the SHA-256 of their DER encoding, parsed here apart from the library.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/qor-root-certificates/src/root_certificates.h"
#include "core/qor-sdk-telemetry/testing/collector_process.h"
#include "tests/support/cpp/python_runner.h"

namespace {

namespace fs = std::filesystem;
using Der = std::string;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every certificate of a PEM text, as parsed X509 objects (freed by the caller) .
std::vector<X509*> parse_pem(std::string_view pem) {
  std::vector<X509*> certs;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return certs;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs.push_back(cert);
  BIO_free(bio);
  return certs;
}

std::set<Der> der_set(std::string_view pem) {
  std::set<Der> out;
  for (X509* cert : parse_pem(pem)) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert, &der);
    if (length > 0) out.emplace(reinterpret_cast<char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    X509_free(cert);
  }
  return out;
}

// The SHA-256 of a DER encoding, in lower-case hex.
std::string digest_of(const Der& der) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(der.data(), der.size(), sum, &length, EVP_sha256(), nullptr);
  std::string hex;
  char two[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(two, sizeof two, "%02x", sum[i]);
    hex += two;
  }
  return hex;
}

std::set<std::string> digests(std::string_view pem) {
  std::set<std::string> out;
  for (const Der& der : der_set(pem)) out.insert(digest_of(der));
  return out;
}

// The roots of the pinned release: the digests of the list's "root <sha-256> <label>" lines.
std::set<std::string> pinned_digests() {
  std::set<std::string> out;
  std::istringstream lines(read_text(QOR_TEST_PINNED_ROOTS));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("root ", 0) == 0) out.insert(line.substr(5, 64));
  }
  return out;
}

// The certificate blocks found anywhere in `text` (a generated source holds them inside string
// literals), each on lines of its own.
std::string certificate_blocks(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::string out;
  for (size_t at = text.find(kBegin); at != std::string_view::npos; at = text.find(kBegin, at)) {
    const size_t end = text.find(kEnd, at);
    if (end == std::string_view::npos) break;
    out.append(text.substr(at, end + kEnd.size() - at)).append("\n");
    at = end;
  }
  return out;
}

// Whether `leaf_pem` verifies against the roots in `roots_pem`, as a TLS server certificate
// when `server_purpose` is set.
bool verifies(std::string_view roots_pem, std::string_view leaf_pem, bool server_purpose = true) {
  X509_STORE* store = X509_STORE_new();
  for (X509* root : parse_pem(roots_pem)) {
    X509_STORE_add_cert(store, root);
    X509_free(root);
  }
  std::vector<X509*> leaf = parse_pem(leaf_pem);
  bool ok = false;
  if (leaf.size() == 1) {
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, leaf[0], nullptr);
    if (server_purpose) X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
    ok = X509_verify_cert(ctx) == 1;
    X509_STORE_CTX_free(ctx);
  }
  for (X509* c : leaf) X509_free(c);
  X509_STORE_free(store);
  return ok;
}

TEST(BuiltinRoots, ArePreciselyThePinnedPublicBundle) {
  const std::set<std::string> builtin = digests(qor_root_certificates::builtin_roots_pem());
  const std::set<std::string> pinned = pinned_digests();
  EXPECT_EQ(pinned.size(), 119u);  // the public web PKI roots of certifi 2026.5.20
  EXPECT_EQ(builtin.size(), qor_root_certificates::builtin_root_count());
  EXPECT_TRUE(builtin == pinned) << builtin.size() << " built in, " << pinned.size() << " pinned";
}

// Offline, a chain that ends at a built-in public root is accepted: each root, presented as a
// self-issued chain of one, verifies against the built-in set. (A root's own key usage is for
// signing certificates, so the server purpose is a question for leaves, not asked here.)
TEST(BuiltinRoots, ChainToABuiltInPublicRootIsAccepted) {
  const std::string_view roots = qor_root_certificates::builtin_roots_pem();
  size_t accepted = 0;
  size_t tried = 0;
  const std::vector<X509*> certs = parse_pem(roots);
  for (X509* cert : certs) {
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(out, cert);
    char* data = nullptr;
    const long length = BIO_get_mem_data(out, &data);
    ++tried;
    if (verifies(roots, std::string_view(data, static_cast<size_t>(length)), false)) ++accepted;
    BIO_free(out);
    X509_free(cert);
  }
  EXPECT_GT(tried, 0u);
  // A root that has expired since the bundle was made may refuse; nearly all must verify.
  EXPECT_GE(accepted * 10, tried * 9) << accepted << " of " << tried;
}

// A scratch project that runs the root-certificate component's build step alone: its CMake
// file over copies of the files it reads, with no compiler involved.
void write_roots_project(const fs::path& dir) {
  const fs::path source = qor_testing::source_dir();
  fs::create_directories(dir / "scripts");
  fs::create_directories(dir / "cmake");
  fs::copy_file(source / "pyproject.toml", dir / "pyproject.toml");
  fs::copy_file(source / "scripts" / "bootstrap", dir / "scripts" / "bootstrap");
  fs::copy_file(source / "scripts" / "root_certificates.py",
                dir / "scripts" / "root_certificates.py");
  fs::copy_file(source / "cmake" / "EmbedRootCertificates.cmake",
                dir / "cmake" / "EmbedRootCertificates.cmake");
  std::ofstream(dir / "CMakeLists.txt")
      << "cmake_minimum_required(VERSION 3.24)\n"
         "project(roots_only LANGUAGES NONE)\n"
         "function(qor_add_library name)\n"
         "  cmake_parse_arguments(A \"\" \"\" \"SOURCES;DEPS\" ${ARGN})\n"
         "  add_custom_target(${name} ALL DEPENDS ${A_SOURCES})\n"
         "endfunction()\n"
         "add_subdirectory(\""
      << (source / "core" / "qor-root-certificates").string() << "\" roots)\n";
}

TEST(BuiltinRoots, PrivateAuthorityTrustedByTheBuildMachineNeverEntersTheBuild) {
  qor_testing::TestPki pki;
  ASSERT_TRUE(pki.ok);
  qor_testing::ScratchDir work("qor-roots-build");
  write_roots_project(work.path() / "project");
  const std::string ca = pki.file("ca.pem");
  const std::string server = pki.file("server.pem");
  const std::string outcome = qor_testing::run_in_child(
      [&] {
        // The build machine's store now trusts the private authority (and nothing else), and
        // the variables that point TLS tools at a store name it too.
        if (!qor_testing::system_store_trusts_only(ca)) return std::string("no namespaces");
        for (const char* name : {"SSL_CERT_FILE", "CURL_CA_BUNDLE", "REQUESTS_CA_BUNDLE"}) {
          setenv(name, ca.c_str(), 1);
        }
        std::string problems;
        if (!verifies(read_text(qor_testing::kSystemBundle), read_text(server))) {
          problems += "the machine's store does not trust the private authority\n";
        }
        const std::string project = (work.path() / "project").string();
        const std::string build = (work.path() / "build").string();
        const std::string configure = "cmake -S '" + project + "' -B '" + build + "' >/dev/null";
        const std::string run = "cmake --build '" + build + "' >/dev/null";
        if (std::system(configure.c_str()) != 0 || std::system(run.c_str()) != 0) {
          return problems + "the roots did not build";
        }
        const std::string generated = certificate_blocks(
            read_text(work.path() / "build" / "roots" / "generated" / "root_certificates.cpp"));
        const std::set<Der> embedded = der_set(generated);
        if (digests(generated) != pinned_digests()) {
          problems += "the embedded roots are not the pinned bundle (" +
                      std::to_string(embedded.size()) + " certificates)\n";
        }
        for (const Der& der : der_set(read_text(ca))) {
          if (embedded.count(der) != 0) problems += "the private authority was embedded\n";
        }
        if (verifies(generated, read_text(server))) {
          problems += "the embedded roots accept the private authority's server\n";
        }
        return problems;
      },
      std::chrono::seconds(180));
  if (outcome == "no namespaces") GTEST_SKIP() << "this machine makes no user and mount namespaces";
  EXPECT_EQ(outcome, "");
}

// A certifi package of the pinned version whose bundle is `bundle`: the build's interpreter
// finds it first with `folder` on PYTHONPATH.
void write_certifi(const fs::path& folder, const std::string& bundle) {
  fs::create_directories(folder / "certifi");
  fs::create_directories(folder / "certifi-2026.5.20.dist-info");
  std::ofstream(folder / "certifi" / "cacert.pem") << bundle;
  std::ofstream(folder / "certifi" / "__init__.py")
      << "import os\n"
         "def where():\n"
         "    return os.path.join(os.path.dirname(__file__), 'cacert.pem')\n";
  std::ofstream(folder / "certifi-2026.5.20.dist-info" / "METADATA")
      << "Metadata-Version: 2.1\nName: certifi\nVersion: 2026.5.20\n";
}

struct RootsBuild {
  int configured = -1;  // exit status of the configure step
  int built = -1;       // of the build step, when configured
  std::string log;      // what both printed
  std::set<Der> embedded;
};

// Configures (and when that succeeds, builds) the root-certificate component alone over an
// installed certifi whose bundle is `bundle`, in a bounded child.
RootsBuild build_roots_over(const std::string& bundle) {
  qor_testing::ScratchDir work("qor-roots-bundle");
  write_roots_project(work.path() / "project");
  write_certifi(work.path() / "site", bundle);
  RootsBuild result;
  const std::string outcome = qor_testing::run_in_child(
      [&] {
        const std::string env = "PYTHONPATH='" + (work.path() / "site").string() + "' ";
        const std::string log = " >>'" + work.file("log") + "' 2>&1";
        const int configured = std::system(
            (env + "cmake -S '" + work.file("project") + "' -B '" + work.file("build") + "'" + log)
                .c_str());
        int built = -1;
        if (configured == 0) {
          built = std::system((env + "cmake --build '" + work.file("build") + "'" + log).c_str());
        }
        return std::to_string(configured) + " " + std::to_string(built);
      },
      std::chrono::seconds(180));
  std::istringstream(outcome) >> result.configured >> result.built;
  // CMake wraps its messages: every run of spaces and line ends becomes one space.
  std::istringstream words(read_text(work.path() / "log"));
  for (std::string word; words >> word;) result.log += word + " ";
  if (result.built == 0) {
    result.embedded = der_set(certificate_blocks(
        read_text(work.path() / "build" / "roots" / "generated" / "root_certificates.cpp")));
  }
  return result;
}

// An installed bundle with one root more than the release (an authority appended on the build
// machine): the build succeeds with the release's roots only, and the warning names the extra.
TEST(BuiltinRoots, AnExtraRootInTheInstalledBundleIsLeftOut) {
  qor_testing::TestPki pki;
  ASSERT_TRUE(pki.ok);
  const std::string ca = read_text(pki.file("ca.pem"));
  const std::string release(qor_root_certificates::builtin_roots_pem());
  const RootsBuild build = build_roots_over(release + "\n" + ca);
  ASSERT_EQ(build.configured, 0) << build.log;
  ASSERT_EQ(build.built, 0) << build.log;
  std::set<std::string> embedded;
  for (const Der& der : build.embedded) embedded.insert(digest_of(der));
  EXPECT_TRUE(embedded == pinned_digests()) << embedded.size() << " embedded";
  const std::set<Der> extra = der_set(ca);
  ASSERT_EQ(extra.size(), 1u);
  EXPECT_EQ(build.embedded.count(*extra.begin()), 0u);
  EXPECT_NE(build.log.find("CMake Warning"), std::string::npos) << build.log;
  EXPECT_NE(build.log.find(digest_of(*extra.begin())), std::string::npos) << build.log;
}

// An installed bundle that lacks a root of the release is refused at configure time, naming
// the root.
TEST(BuiltinRoots, AnInstalledBundleMissingAPinnedRootIsRefused) {
  const std::string release(qor_root_certificates::builtin_roots_pem());
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  const size_t first_end = release.find(kEnd);
  ASSERT_NE(first_end, std::string::npos);
  const std::set<Der> first = der_set(release.substr(0, first_end + kEnd.size()));
  ASSERT_EQ(first.size(), 1u);
  const RootsBuild build = build_roots_over(release.substr(first_end + kEnd.size()));
  EXPECT_NE(build.configured, 0) << build.log;
  EXPECT_NE(build.log.find("lacks 1 of the 119 roots"), std::string::npos) << build.log;
  EXPECT_NE(build.log.find(digest_of(*first.begin())), std::string::npos) << build.log;
}

}  // namespace
