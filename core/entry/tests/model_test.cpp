/*
 * Drives the C entries that load, query and destroy a model, using files that a Python writer
 * generates into a scratch directory, and checks exact result codes. Loading is tested first:
 * damaged or unsuitable files, odd paths, and descriptors and mappings observed through
 * /proc/self. The query tests then load good files and compare the reported identifier, sample
 * rate and block size with tables. Each test owns its directory, which must outlive the loads and
 * mapping checks made on its files. A handle that was created is destroyed by hand, since plain
 * pointers are used here.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/entry/model.h"
#include "include/qor.h"
#include "tests/support/cpp/python_runner.h"

namespace {

using qor_testing::ScratchDir;

// Writes a model file with the test model writer; `expression` is Python evaluating to the
// file's bytes, with the writer imported as `q`.
void write_model_file(const std::string& path, const std::string& expression) {
  // The path travels as an argument instead of being pasted into the script, so quotes and bytes
  // that are not UTF-8 reach Python's open() unchanged. The expression is pasted in as code and
  // must evaluate to bytes.
  const std::string script =
      "import sys; sys.path.insert(0, sys.argv[1] + '/tests/support'); "
      "import qormodel as q; open(sys.argv[2], 'wb').write(" +
      expression + ")";
  // A fatal assertion needs a function returning void, so failure is reported to the test
  // framework and not to the caller.
  ASSERT_TRUE(qor_testing::run_python_code(script, {qor_testing::source_dir().string(), path}));
}

// Counts directory entries, so the result includes ".", ".." and the descriptor opendir itself
// holds: with only 0, 1 and 2 open it gives 6. Compare two results with each other and never read
// one as an absolute count. Gives -1 when the directory cannot be opened.
int open_descriptor_count() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

// The path is the last field of a maps line, so a suffix match finds it. The length test comes
// first because a shorter line would make the subtraction wrap and compare throw. The file must
// still exist, as Linux appends " (deleted)" to the path of an unlinked one.
bool is_mapped(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.size() >= path.size() &&
        line.compare(line.size() - path.size(), path.size(), path) == 0)
      return true;
  }
  return false;
}

const char* const kRate48k =
    "q.build(q.Model(identifier='m48', metadata=q.Enhancement(q.StftConfig(48000, 960, 960, 0, 0, "
    "480), 2)))";

// One row of the failure table. The name becomes part of the test's name, so it must be unique and
// use only letters, digits and underscores.
struct LoadCase {
  const char* name;
  const char* expression;  // null: no file is written
  int code;
};

class ModelLoadFailure : public testing::TestWithParam<LoadCase> {};

TEST_P(ModelLoadFailure, GivesItsCodeAndLeavesOutUntouched) {
  const LoadCase& c = GetParam();
  ScratchDir dir;
  const std::string path = dir.file("model.qormodel");
  if (c.expression != nullptr) write_model_file(path, c.expression);
  // A non-null marker that is never dereferenced: it tells an untouched output from one that was
  // set to null.
  QorModel* const sentinel = reinterpret_cast<QorModel*>(0x1);
  QorModel* out = sentinel;
  EXPECT_EQ(qor_model_create_from_file(&out, path.c_str()), c.code);
  EXPECT_EQ(out, sentinel);
}

// Code 103 is for a file that cannot be had, 100 for contents that do not hold together, and 101
// for another format version. An empty file exists, so it gives 100 and not 103. Versions 6 and 8
// are the neighbours of 7, the version global_test.cpp expects.
INSTANTIATE_TEST_SUITE_P(
    Table, ModelLoadFailure,
    testing::Values(
        LoadCase{"missing", nullptr, 103}, LoadCase{"empty", "b''", 100},
        LoadCase{"one_byte", "b'\\x05'", 100},
        LoadCase{"bad_magic", "q.build(header=q.Header(magic=bytes(5)))", 100},
        LoadCase{"header_checksum", "q.build(header=q.Header(header_checksum=1))", 100},
        LoadCase{"body_checksum", "q.build(header=q.Header(body_checksum=1))", 100},
        LoadCase{"flipped_body_bit", "q.mutate(q.build(), flip=(len(q.build()) - 1, 0))", 100},
        LoadCase{"truncated", "q.build()[:-1]", 100},
        LoadCase{"trailing_byte", "q.build() + b'\\x00'", 100},
        LoadCase{"length_mismatch", "q.build(header=q.Header(body_length=5))", 100},
        LoadCase{"identifier_with_nul", "q.build(q.Model(identifier=b'ab\\x00cd'))", 100},
        LoadCase{"version_8", "q.build(header=q.Header(version=8))", 101},
        LoadCase{"version_6", "q.build(header=q.Header(version=6))", 101}),
    [](const testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

TEST(ModelLoad, DirectoryIsAFileSystemFailure) {
  ScratchDir dir;
  QorModel* out = nullptr;
  EXPECT_EQ(qor_model_create_from_file(&out, dir.path().c_str()), 103);
  EXPECT_EQ(out, nullptr);
}

TEST(ModelLoad, NonUtf8PathIsRefusedBeforeTheFileSystem) {
  ScratchDir dir;
  // A valid model stored under exactly those bytes: reaching the file system would load it.
  const std::string path = dir.file("model-\xff\xfe.qormodel");
  write_model_file(path, kRate48k);
  struct stat status;
  // Proves that the file exists under these raw bytes, so the 102 below cannot come from a missing
  // file.
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  QorModel* out = nullptr;
  EXPECT_EQ(qor_model_create_from_file(&out, path.c_str()), 102);
  EXPECT_EQ(out, nullptr);
  // Overlong and surrogate forms are not UTF-8 either.
  EXPECT_EQ(qor_model_create_from_file(&out, dir.file("\xc0\xaf").c_str()), 102);
  // These bytes would encode the surrogate U+D800. Neither this file nor the one before was
  // written, so looking on disk first would give 103 instead.
  EXPECT_EQ(qor_model_create_from_file(&out, dir.file("\xed\xa0\x80").c_str()), 102);
}

TEST(ModelLoad, FifoReturnsPromptlyWithAnError) {
  ScratchDir dir;
  const std::string path = dir.file("fifo");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  QorModel* out = nullptr;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(qor_model_create_from_file(&out, path.c_str()), 103);
  // No writer ever opens the FIFO: a blocking open would never return.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(out, nullptr);
}

TEST(ModelLoad, DescriptorsAreClosedOnEveryPath) {
  ScratchDir dir;
  const std::string good = dir.file("good.qormodel");
  const std::string bad = dir.file("bad.qormodel");
  const std::string old = dir.file("old.qormodel");
  write_model_file(good, kRate48k);
  write_model_file(bad, "q.build()[:-1]");
  write_model_file(old, "q.build(header=q.Header(version=8))");
  // Taken after the Python runs, so that only the loads below can change the count. Ten rounds mix
  // success with three kinds of failure, and one descriptor leaked per round would add ten.
  const int before = open_descriptor_count();
  for (int i = 0; i < 10; ++i) {
    QorModel* model = nullptr;
    ASSERT_EQ(qor_model_create_from_file(&model, good.c_str()), 0);
    qor_model_destroy(model);
    // From here the pointer is stale and serves only as an output slot for calls that fail; it
    // must not be used or destroyed again.
    EXPECT_EQ(qor_model_create_from_file(&model, bad.c_str()), 100);
    EXPECT_EQ(qor_model_create_from_file(&model, old.c_str()), 101);
    EXPECT_EQ(qor_model_create_from_file(&model, dir.path().c_str()), 103);
  }
  // A live handle holds a mapping, not a descriptor.
  QorModel* live = nullptr;
  ASSERT_EQ(qor_model_create_from_file(&live, good.c_str()), 0);
  EXPECT_EQ(open_descriptor_count(), before);
  qor_model_destroy(live);
}

TEST(ModelLoad, MappingLivesUntilTheLastReference) {
  ScratchDir dir;
  const std::string path = dir.file("shared.qormodel");
  write_model_file(path, kRate48k);
  QorModel* model = nullptr;
  ASSERT_EQ(qor_model_create_from_file(&model, path.c_str()), 0);
  EXPECT_TRUE(is_mapped(path));
  // An object created from the model keeps its own reference.
  qor_entry::SharedModel user = qor_entry::share_model(model);
  qor_model_destroy(model);
  EXPECT_TRUE(is_mapped(path));
  // Read after the handle is gone, so the shared reference alone must keep the description alive.
  EXPECT_EQ(user->description.identifier, "m48");
  user.reset();
  EXPECT_FALSE(is_mapped(path));
}

TEST(ModelQueries, IdentifierIsStableForTheHandlesLife) {
  ScratchDir dir;
  const std::string path = dir.file("id.qormodel");
  write_model_file(path, kRate48k);
  QorModel* model = nullptr;
  ASSERT_EQ(qor_model_create_from_file(&model, path.c_str()), 0);
  const char* id = qor_model_get_id(model);
  ASSERT_NE(id, nullptr);
  EXPECT_STREQ(id, "m48");
  size_t block = 0;
  uint32_t rate = 0;
  ASSERT_EQ(qor_model_get_optimal_block_size(model, 16000, &block), 0);
  ASSERT_EQ(qor_model_get_optimal_sample_rate(model, &rate), 0);
  // Compares addresses, not text: the queries in between must not have moved or rebuilt the
  // string.
  EXPECT_EQ(qor_model_get_id(model), id);
  qor_model_destroy(model);
}

struct BlockCase {
  const char* name;
  const char* expression;
  uint32_t model_rate;
  std::vector<std::pair<uint32_t, size_t>> blocks;  // stream rate, optimal block size
};

class ModelOptimalValues : public testing::TestWithParam<BlockCase> {};

TEST_P(ModelOptimalValues, Table) {
  const BlockCase& c = GetParam();
  ScratchDir dir;
  const std::string path = dir.file("model.qormodel");
  write_model_file(path, c.expression);
  QorModel* model = nullptr;
  ASSERT_EQ(qor_model_create_from_file(&model, path.c_str()), 0);
  // Starts non-zero so that the 0 expected for model_rate_0 has to be written by the call. The
  // block size below starts at 12345, which no row expects, for the same reason.
  uint32_t rate = 1;
  EXPECT_EQ(qor_model_get_optimal_sample_rate(model, &rate), 0);
  EXPECT_EQ(rate, c.model_rate);
  for (const auto& [stream_rate, expected] : c.blocks) {
    size_t block = 12345;
    EXPECT_EQ(qor_model_get_optimal_block_size(model, stream_rate, &block), 0);
    EXPECT_EQ(block, expected) << "at " << stream_rate << " Hz";
  }
  qor_model_destroy(model);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ModelOptimalValues,
    testing::Values(
        BlockCase{"enhancement_48k",
                  kRate48k,
                  48000,
                  {{48000, 480}, {16000, 160}, {44100, 441}, {8000, 80}, {0, 0}, {192000, 1920}}},
        BlockCase{"vad_16k",
                  "q.build(q.Model(metadata=q.Vad(q.StftConfig(16000, 512, 512, 0, 0, "
                  "256), 1, q.VadConfig())))",
                  16000,
                  {{16000, 256}, {48000, 768}, {44100, 705}, {0, 0}}},
        BlockCase{"fixed_enhancement",
                  "q.build(q.Model(metadata=q.FixedEnhancement()))",
                  48000,
                  {{48000, 480}, {16000, 160}, {0, 0}}},
        BlockCase{"model_rate_0",
                  "q.build(q.Model(metadata=q.Enhancement(q.StftConfig(0, 960, "
                  "960, 0, 0, 480), 0)))",
                  0,
                  {{48000, 0}, {0, 0}}},
        // rate x hop exceeds 64 bits: no wrap-around, the result saturates.
        BlockCase{"huge_hop",
                  "q.build(q.Model(metadata=q.Enhancement(q.StftConfig(1, 960, 960, 0, "
                  "0, 2**63), 0)))",
                  1,
                  {{1, size_t{1} << 63}, {4, ~size_t{0}}}}),
    [](const testing::TestParamInfo<BlockCase>& info) { return std::string(info.param.name); });

TEST(ModelEntries, NullPointersGiveOneAndChangeNothing) {
  ScratchDir dir;
  const std::string path = dir.file("m.qormodel");
  write_model_file(path, kRate48k);
  QorModel* model = nullptr;
  ASSERT_EQ(qor_model_create_from_file(&model, path.c_str()), 0);

  QorModel* out = reinterpret_cast<QorModel*>(0x1);
  EXPECT_EQ(qor_model_create_from_file(nullptr, path.c_str()), 1);
  EXPECT_EQ(qor_model_create_from_file(&out, nullptr), 1);
  // The pointer check comes before the UTF-8 check.
  EXPECT_EQ(qor_model_create_from_file(nullptr, "\xff"), 1);
  EXPECT_EQ(out, reinterpret_cast<QorModel*>(0x1));

  // Both outputs hold 77 through the refused calls, which pass a null model, a null output or
  // both, and are checked once at the end.
  size_t block = 77;
  uint32_t rate = 77;
  EXPECT_EQ(qor_model_get_optimal_block_size(nullptr, 48000, &block), 1);
  EXPECT_EQ(qor_model_get_optimal_block_size(model, 48000, nullptr), 1);
  EXPECT_EQ(qor_model_get_optimal_block_size(nullptr, 48000, nullptr), 1);
  EXPECT_EQ(qor_model_get_optimal_sample_rate(nullptr, &rate), 1);
  EXPECT_EQ(qor_model_get_optimal_sample_rate(model, nullptr), 1);
  EXPECT_EQ(block, 77u);
  EXPECT_EQ(rate, 77u);

  // This entry has no result code, so null is its only way to refuse. Destroying null must simply
  // return.
  EXPECT_EQ(qor_model_get_id(nullptr), nullptr);
  qor_model_destroy(nullptr);
  qor_model_destroy(model);
}

}  // namespace
