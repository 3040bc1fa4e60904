#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "model-downloader/src/download.h"
#include "model-downloader/src/download_error.h"
#include "model-downloader/src/model_file.h"

namespace qor_model_downloader {
namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("qor-downloader-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  fs::path dir_;
};

TEST(FileNames, OnlySinglePlainNamesAreAccepted) {
  for (const char* good : {"m.bin", "zarna-l-48khz.qormodel", "..a", "a..", ".hidden", "a\\b"}) {
    EXPECT_TRUE(is_plain_file_name(good)) << good;
  }
  for (const char* bad : {"", ".", "..", "../m.bin", "/etc/passwd", "a/b", "a/", ".manifest-cache.json",
                          "m.bin.1.0.download", ".download"}) {
    EXPECT_FALSE(is_plain_file_name(bad)) << bad;
  }
  EXPECT_FALSE(is_plain_file_name(std::string("a\0b", 3)));
}

TEST(FileNames, ServerLocationsStayBelowTheBase) {
  for (const char* good : {"m.bin", "models/v7/zarna.qormodel", "a..b/c"}) {
    EXPECT_TRUE(is_safe_server_path(good)) << good;
  }
  for (const char* bad : {"", "/abs", "../up", "a/../../b", "a/./b", "a//b", "a/", "a?x=1", "a#f",
                          "a%2e%2e/b", "a b", "a\\b", "a\tb"}) {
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
    return std::stoull(name.substr(prefix.size(), name.size() - prefix.size() - 9));
  };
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
  uint64_t counter = std::stoull(name.substr(prefix.size())) + 1;
  for (uint64_t k = counter; k < counter + 3; ++k) {
    fs::create_symlink(victim, dir_ / (prefix + std::to_string(k) + ".download"));
  }
  TempFile temp = create_temp_file(target);
  EXPECT_FALSE(fs::is_symlink(temp.path));
  write_and_close(temp, "new");
  std::ifstream in(victim);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "keep");
  struct stat info;
  ASSERT_EQ(::lstat(temp.path.c_str(), &info), 0);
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
    FAIL();
  } catch (const DownloadError& e) {
    EXPECT_EQ(e.display(), "I/O error: No such file or directory");
  }
  try {
    file_sha256(dir_);
    FAIL();
  } catch (const DownloadError& e) {
    EXPECT_EQ(e.display(), "I/O error: Is a directory");
  }
}

TEST_F(TempDir, RefusedNamesMakeNoFileAndNoRequest) {
  Settings unreachable;
  unreachable.base_address = "https://127.0.0.1:1/";
  for (const char* name : {"..", "../x", "/abs", "a/b", ""}) {
    try {
      download_model_file({"f", name, "00"}, dir_, unreachable);
      FAIL() << name;
    } catch (const DownloadError& e) {
      EXPECT_EQ(e.kind(), DownloadError::Kind::ModelFileDownload) << name;
      EXPECT_NE(e.display().find("is not a single plain file name"), std::string::npos) << e.display();
    }
  }
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST(DownloadErrors, DisplayForms) {
  EXPECT_EQ(DownloadError::io("x").display(), "I/O error: x");
  EXPECT_EQ(DownloadError::manifest_download("x").display(), "Failed to download manifest: x");
  EXPECT_EQ(DownloadError::manifest_parse("x").display(), "Failed to parse manifest: x");
  EXPECT_EQ(DownloadError::model_not_found("M").display(), "Model `M` not found in manifest");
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
  EXPECT_EQ(text("Zarna", 70), "Model `Zarna` missing compatible version v70");
}

TEST_F(TempDir, DirectoryThatIsAFileFailsBeforeAnyRequest) {
  fs::path file = dir_ / "plain";
  write(file, "x");
  DownloadResult result = download("m", file);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().starts_with("I/O error: ")) << result.error();
  EXPECT_FALSE(fs::exists(file / ".manifest-cache.json"));
}

}  // namespace
}  // namespace qor_model_downloader
