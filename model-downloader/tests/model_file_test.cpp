/*
 * Tests how a model file gets from a server's answer to its place on disk: which names are
 * accepted, how temporary files are named, locked, written, checked and renamed, and how leftovers
 * are cleared. Tests that touch files work in a fresh directory of their own and plant links,
 * FIFOs, sockets and foreign files there to see that they are neither followed nor mistaken for
 * downloads. The rest check plain functions, such as version lookup and error texts. No test here
 * needs a server.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "include/qor.h"
#include "model-downloader/src/download.h"
#include "model-downloader/src/download_error.h"
#include "model-downloader/src/model_file.h"

namespace qor_model_downloader {
namespace {

namespace fs = std::filesystem;

// Gives a test an empty directory, `dir_`, and removes it with its contents afterwards.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep test processes running side by side apart. A
    // directory left under the same name by an earlier run is cleared first.
    dir_ = fs::temp_directory_path() /
           ("qor-downloader-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const fs::path& path, const std::string& bytes) {
    // The stream is a temporary, so the file is flushed and closed by the end of the statement and
    // can be read at once.
    std::ofstream(path, std::ios::binary) << bytes;
  }
  fs::path dir_;
};

// Leading dots and backslashes are fine in a name, but a slash is not. Refused too are the names
// the downloader uses itself: its manifest cache file and whatever ends in .download, which could
// be confused with a temporary file.
TEST(FileNames, OnlySinglePlainNamesAreAccepted) {
  for (const char* good : {"m.bin", "zarna-l-48khz.qormodel", "..a", "a..", ".hidden", "a\\b"}) {
    EXPECT_TRUE(is_plain_file_name(good)) << good;
  }
  for (const char* bad : {"", ".", "..", "../m.bin", "/etc/passwd", "a/b", "a/",
                          ".manifest-cache.json", "m.bin.1.0.download", ".download"}) {
    EXPECT_FALSE(is_plain_file_name(bad)) << bad;
  }
  // The explicit length keeps the zero byte inside the string; built from the literal alone it
  // would end after "a" and be accepted.
  EXPECT_FALSE(is_plain_file_name(std::string("a\0b", 3)));
}

TEST(FileNames, ServerLocationsStayBelowTheBase) {
  // Percent-encoded names and queries are what artifact servers hand out (a signed location
  // carries its token in the query, where slashes and dots mean nothing).
  for (const char* good :
       {"m.bin", "models/v7/zarna.qormodel", "a..b/c", "a?x=1", "a%2e%2e/b", "files/m%20v2.bin",
        "m.bin?token=a/b%2F../..&x=1", "%41bc/d", "a/b?", "a:b/c@d"}) {
    EXPECT_TRUE(is_safe_server_path(good)) << good;
  }
  // Segments are judged after percent-decoding, so ".%2e" counts as ".." and is refused, while
  // "a%2e%2e" is merely the name "a..". Encoded slashes, backslashes and control bytes are
  // refused, as are incomplete escapes. A fragment or a raw space is refused even within the
  // query.
  for (const char* bad :
       {"",      "/abs",  "../up",    "a/../../b", "a/./b",      "a//b",   "a/",       "a#f",
        "a b",   "a\\b",  "a\tb",     "%2e%2e/up", "a/%2E%2e/b", ".%2e/x", "%2E/x",    "a/%2e",
        "a%2Fb", "a%2fb", "a%5cb",    "a%00b",     "a%0ab",      "a%zz",   "a%2",      "a%",
        "?x=1",  "/?x=1", "//host/x", "a/b?c#d",   "a/b?c d",    "a\x7f",  "a\xc3\xa9"}) {
    EXPECT_FALSE(is_safe_server_path(bad)) << bad;
  }
}

TEST(TempNames, NameCarriesPidAndAFreshCounter) {
  fs::path first = temp_download_path("/d/m.bin");
  fs::path second = temp_download_path("/d/m.bin");
  std::string prefix = "m.bin." + std::to_string(::getpid()) + ".";
  ASSERT_EQ(first.parent_path(), "/d");
  ASSERT_TRUE(first.filename().string().starts_with(prefix)) << first;
  ASSERT_TRUE(first.filename().string().ends_with(".download"));
  auto counter = [&](const fs::path& p) {
    std::string name = p.filename().string();
    // The counter lies between the prefix and the nine characters of ".download".
    return std::stoull(name.substr(prefix.size(), name.size() - prefix.size() - 9));
  };
  // Successive calls must not repeat a name, or two downloads in one process would share a
  // temporary file.
  EXPECT_EQ(counter(second), counter(first) + 1);
  // Bytes that are not UTF-8 become U+FFFD.
  EXPECT_TRUE(temp_download_path("m\xFF").filename().string().starts_with("m\xEF\xBF\xBD."));
}

TEST_F(TempDir, PlantedLinksAtTheTemporaryNameAreNotFollowed) {
  // Plant a link at each of the next names this process would pick.
  fs::path target = dir_ / "m.bin";
  fs::path victim = dir_ / "victim";
  write(victim, "keep");
  fs::path next = temp_download_path(target);
  std::string name = next.filename().string();
  std::string prefix = "m.bin." + std::to_string(::getpid()) + ".";
  // stoull stops at the dot after the digits, so the suffix need not be cut off. If `next` used
  // counter 5, the links go to 6, 7 and 8, the names create_temp_file would try first.
  uint64_t counter = std::stoull(name.substr(prefix.size())) + 1;
  for (uint64_t k = counter; k < counter + 3; ++k) {
    fs::create_symlink(victim, dir_ / (prefix + std::to_string(k) + ".download"));
  }
  TempFile temp = create_temp_file(target);
  EXPECT_FALSE(fs::is_symlink(temp.path()));
  write_all(temp, "new");
  std::ifstream in(victim);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "keep");
  // lstat describes the name itself; stat would follow a link and report the victim, also a
  // regular file.
  struct stat info;
  ASSERT_EQ(::lstat(temp.path().c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
}

TEST_F(TempDir, ChecksumOfKnownVectorsIgnoresCase) {
  fs::path abc = dir_ / "abc";
  write(abc, "abc");
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(file_sha256(abc), digest);
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(file_matches_checksum(abc, upper));
  // The whole digest must match: neither its first 63 digits nor the digest with one more digit
  // will do.
  EXPECT_FALSE(file_matches_checksum(abc, digest.substr(0, 63)));
  EXPECT_FALSE(file_matches_checksum(abc, digest + "0"));
  // Longer than one read piece: a million 'a'.
  fs::path many = dir_ / "many";
  write(many, std::string(1000000, 'a'));
  EXPECT_EQ(file_sha256(many), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST_F(TempDir, UnreadableFilesAreIoErrors) {
  try {
    file_sha256(dir_ / "missing");
    // FAIL records the failure and returns from the test; it throws nothing the handler below
    // could swallow.
    FAIL();
  } catch (const DownloadError& e) {
    EXPECT_EQ(e.display(), "I/O error: No such file or directory");
  }
  try {
    // A directory can be opened for reading on Linux, but it must still end as an error and not as
    // the digest of nothing.
    file_sha256(dir_);
    FAIL();
  } catch (const DownloadError& e) {
    EXPECT_EQ(e.display(), "I/O error: Is a directory");
  }
}

TEST_F(TempDir, RefusedNamesMakeNoFileAndNoRequest) {
  Settings unreachable;
  // Should a name slip through, the request would go to a loopback port where no server is
  // expected, and the error's text would differ from the one checked below.
  unreachable.base_address = "https://127.0.0.1:1/";
  for (const char* name : {"..", "../x", "/abs", "a/b", ""}) {
    try {
      // The fields are the server location, the local file name and the checksum; only the second
      // is varied.
      download_model_file({"f", name, "00"}, dir_, unreachable);
      FAIL() << name;
    } catch (const DownloadError& e) {
      EXPECT_EQ(e.kind(), DownloadError::Kind::ModelFileDownload) << name;
      EXPECT_NE(e.display().find("is not a single plain file name"), std::string::npos)
          << e.display();
    }
  }
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST(DownloadErrors, DisplayForms) {
  EXPECT_EQ(DownloadError::io("x").display(), "I/O error: x");
  EXPECT_EQ(DownloadError::manifest_download("x").display(), "Failed to download manifest: x");
  EXPECT_EQ(DownloadError::manifest_parse("x").display(), "Failed to parse manifest: x");
  EXPECT_EQ(DownloadError::model_not_found("M").display(), "Model `M` not found in manifest");
  // The number 7 is shown as "v7", the form of the keys in the manifest.
  EXPECT_EQ(DownloadError::missing_compatible_version("M", 7).display(),
            "Model `M` missing compatible version v7");
  EXPECT_EQ(DownloadError::model_file_download("x").display(), "Failed to download model file: x");
  EXPECT_EQ(DownloadError::checksum_mismatch().display(), "Checksum mismatch for downloaded model");
}

TEST(FindModelVersion, ExactCaseSensitiveKeys) {
  std::map<std::string, Model> models;
  models["Zarna"].versions["v7"] = {"f", "n", "c"};
  models["velm"].versions["v6"] = {"f", "n", "c"};
  EXPECT_EQ(find_model_version(models, "Zarna", 7).filename, "n");
  // Gives the error's text, or "found" when the lookup succeeds, so that a wrong success shows in
  // the comparison.
  auto text = [&](std::string_view id, uint32_t v) {
    try {
      find_model_version(models, id, v);
    } catch (const DownloadError& e) {
      return e.display();
    }
    return std::string("found");
  };
  EXPECT_EQ(text("zarna", 7), "Model `zarna` not found in manifest");
  EXPECT_EQ(text("velm", 7), "Model `velm` missing compatible version v7");
  // 70 is looked up as "v70"; the existing "v7" must not match as its beginning.
  EXPECT_EQ(text("Zarna", 70), "Model `Zarna` missing compatible version v70");
}

TEST_F(TempDir, DirectoryThatIsAFileFailsBeforeAnyRequest) {
  fs::path file = dir_ / "plain";
  write(file, "x");
  // The settings are the ordinary ones here. The "I/O error: " prefix shows that the directory
  // failed, since a manifest request that failed would carry its own prefix.
  DownloadResult result = download("m", file);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().starts_with("I/O error: ")) << result.error();
  EXPECT_FALSE(fs::exists(file / ".manifest-cache.json"));
}

// Whatever others plant at a name the downloader reads is judged without following a link or
// waiting for a FIFO's writer; only a regular file can match a checksum.
TEST_F(TempDir, OnlyRegularFilesAreOpenedAndNothingElseMatches) {
  const fs::path regular = dir_ / "regular", fifo = dir_ / "fifo", to_zero = dir_ / "to-zero",
                 to_regular = dir_ / "to-regular", dangling = dir_ / "dangling",
                 socket = dir_ / "socket";
  write(regular, "abc");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A UNIX socket cannot be opened at all (ENXIO).
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path has a fixed size, and a long temporary directory could exceed it. Strictly less
  // leaves room for the final zero, which the zeroed address already holds.
  ASSERT_LT(socket.native().size(), sizeof address.sun_path);
  socket.native().copy(address.sun_path, socket.native().size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // Reading /dev/zero never ends, so a digest that followed this link would hang.
  fs::create_symlink("/dev/zero", to_zero);
  fs::create_symlink(regular, to_regular);
  fs::create_symlink(dir_ / "none", dangling);
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  struct Case {
    fs::path path;
    OpenedFile::Kind kind;
    bool matches;
  };
  // The link to the regular file counts as kOther although its target has the right digest. A path
  // below a regular file is kNothing, like a missing one: in neither case is there something to
  // open.
  for (const Case& c :
       {Case{regular, OpenedFile::kRegular, true}, Case{fifo, OpenedFile::kOther, false},
        Case{to_zero, OpenedFile::kOther, false}, Case{to_regular, OpenedFile::kOther, false},
        Case{dangling, OpenedFile::kOther, false}, Case{"/dev/null", OpenedFile::kOther, false},
        Case{socket, OpenedFile::kOther, false},
        Case{dir_ / "missing", OpenedFile::kNothing, false},
        Case{dir_ / "regular" / "below", OpenedFile::kNothing, false}}) {
    OpenedFile found = open_existing_file(c.path);
    EXPECT_EQ(found.kind, c.kind) << c.path;
    // Some outcomes carry no descriptor, and where there is one the caller has to close it.
    if (found.fd >= 0) ::close(found.fd);
    EXPECT_EQ(file_matches_checksum(c.path, abc), c.matches) << c.path;
  }
  // A sparse file larger than any model file download takes is not read through.
  const fs::path giant = dir_ / "giant";
  write(giant, "");
  // The size is 2^40 bytes, 256 times the 4 GiB limit on a model file's body, yet the file takes
  // up almost no disk space.
  fs::resize_file(giant, (uint64_t{1} << 40));
  EXPECT_FALSE(file_matches_checksum(giant, abc));
  // A directory is reported as a failure with its error number, not as kOther, so the checksum
  // test throws instead of answering false.
  OpenedFile directory = open_existing_file(dir_);
  EXPECT_EQ(directory.kind, OpenedFile::kFailed);
  EXPECT_EQ(directory.error, EISDIR);
  EXPECT_THROW(file_matches_checksum(dir_, abc), DownloadError);
  ::close(listener);
}

// The id of a process that has ended and been reaped.
pid_t ended_process() {
  pid_t child = ::fork();
  // _exit skips the exit handlers and stream buffers inherited from the test process, which would
  // otherwise run or be flushed twice.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  // Reaping matters: until waitpid collects it, an ended child keeps its id and still looks like
  // an existing process.
  return child;
}

TEST_F(TempDir, LeftoversOfEndedWritersAreRemovedLiveOnesKept) {
  const fs::path target = dir_ / "m.bin";
  const std::string dead = std::to_string(ended_process());
  // The parent is a process that is running and is not this one, which gives a live foreign id
  // without starting a helper.
  const std::string alive = std::to_string(::getppid());
  const std::string self = std::to_string(::getpid());
  auto name = [](const std::string& pid, int counter, const char* base = "m.bin") {
    return std::string(base) + "." + pid + "." + std::to_string(counter) + ".download";
  };
  // Names differ in owner, counter and form. Those with "x" for a counter, without the suffix, or
  // with another base name do not belong to this target's downloads and must stay even though
  // their process has ended.
  for (const std::string& file :
       {name(dead, 0), name(dead, 1), name(alive, 2), name(alive, 3), name(alive, 4), name(self, 5),
        name(dead, 6, "other.bin"), "m.bin." + dead + ".x.download", "m.bin." + dead + ".7",
        name(dead, 8), name(self, 10)}) {
    write(dir_ / file, "partial");
  }
  const auto eleven_minutes_ago = fs::file_time_type::clock::now() - std::chrono::minutes(11);
  // Left unlocked by an earlier process of this one's id (a container's process 1 in every
  // run): judged as any other.
  fs::last_write_time(dir_ / name(self, 10), eleven_minutes_ago);
  // This process's own running download, untouched for as long: kept whatever its lock.
  TempFile own = create_temp_file(target);
  fs::last_write_time(own.path(), eleven_minutes_ago);
  // A writer of a process still running holds its lock: kept, even when its id is one of an
  // ended process (the writer may live in another process id namespace).
  int held = ::open((dir_ / name(alive, 2)).c_str(), O_RDONLY);
  int held_dead = ::open((dir_ / name(dead, 8)).c_str(), O_RDONLY);
  // flock belongs to the open file, not to the process, so these locks conflict with an attempt
  // through another descriptor even within this process. They last until the descriptors are
  // closed, after the clean-up.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  ASSERT_EQ(::flock(held_dead, LOCK_EX), 0);
  // Unlocked for over ten minutes under the id of a running process: the id was reused.
  fs::last_write_time(dir_ / name(alive, 3), eleven_minutes_ago);
  // Not a file a writer made.
  ASSERT_EQ(::mkfifo((dir_ / name(dead, 9)).c_str(), 0600), 0);

  remove_stale_temp_files(target);
  ::close(held);
  ::close(held_dead);

  // Comparing the whole listing catches a file removed wrongly as well as one kept wrongly. Gone
  // are counters 0 and 1 of the ended process, the old unlocked 3 of the live one and the old 10
  // of this one.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir_)) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected = {own.path().filename(),
                                       name(alive, 2),
                                       name(alive, 4),
                                       name(self, 5),
                                       name(dead, 6, "other.bin"),
                                       "m.bin." + dead + ".x.download",
                                       "m.bin." + dead + ".7",
                                       name(dead, 8),
                                       name(dead, 9)};
  // Directory order is unspecified, so both lists are sorted before they are compared.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
}

TEST_F(TempDir, TemporaryFileIsLockedWhileItsWriterRunsAndGoneAfter) {
  const fs::path target = dir_ / "m.bin";
  fs::path path;
  {
    TempFile temp = create_temp_file(target);
    path = temp.path();
    int other = ::open(path.c_str(), O_RDONLY);
    // LOCK_NB makes the attempt return -1 at once; without it the test would wait for ever on the
    // lock that `temp` holds.
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);
  }
  EXPECT_FALSE(fs::exists(path));
  {
    TempFile temp = create_temp_file(target);
    write_all(temp, "data");
    // The rename moves the file to the target, and the end of the scope must then leave it there:
    // its size of 4 is read after `temp` is gone.
    ASSERT_TRUE(rename_over(temp, target));
    path = temp.path();
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(fs::file_size(target), 4u);
}

// What was written is judged through the descriptor, whatever the name holds meanwhile, and a
// writer removes its name only while the name still holds its file.
TEST_F(TempDir, WrittenFileIsReadBackThroughItsDescriptor) {
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  fs::path path;
  {
    TempFile temp = create_temp_file(dir_ / "m.bin");
    path = temp.path();
    write_all(temp, "abc");
    // Removing the name leaves the written file alive through the open descriptor, and the next
    // line puts a different file under the same name. A check that reopened the path would read
    // "other" and fail.
    fs::remove(path);
    write(path, "other");
    EXPECT_TRUE(written_file_matches_checksum(temp, abc));
    // A digest of zeros must fail, which shows that the check above compares at all.
    EXPECT_FALSE(written_file_matches_checksum(temp, std::string(64, '0')));
  }
  // Read after `temp` has ended: its clean-up must have noticed that the name now belongs to
  // another file.
  std::ifstream in(path);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "other");
}

TEST(UserAgent, NamesTheVersionAndThePlatformOfTheBuild) {
  // The version is taken from the library's own function, so a new release needs no change here;
  // the platform is written out, so the test holds for Linux on x86_64 only.
  EXPECT_EQ(std::string(kUserAgent),
            std::string("qor-sdk/") + qor_get_sdk_version() + " (Linux; x86_64)");
}

}  // namespace
}  // namespace qor_model_downloader
