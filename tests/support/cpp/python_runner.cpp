/*
 * Runs Python through the shell and manages the scratch directories and files the runs use. Both
 * public run functions build a word list and hand it to run_python, which quotes each word and
 * reports a failed run to gtest.
 */
#include "tests/support/cpp/python_runner.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

namespace qor_testing {

namespace {

// One argument for /bin/sh, whatever it holds.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and a new one opened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

bool run_python(const std::vector<std::string>& words) {
  const char* python = std::getenv("QOR_PYTHON");
  // The interpreter is quoted as one word, so QOR_PYTHON cannot carry options.
  std::string command = shell_quote(python != nullptr ? python : "python3");
  for (const std::string& word : words) command += " " + shell_quote(word);
  // This is the raw wait status, not the exit code: on Linux an exit code of 1 shows as 256.
  const int status = std::system(command.c_str());
  if (status != 0) {
    ADD_FAILURE() << "Python run failed (status " << status << "): " << command;
    return false;
  }
  return true;
}

}  // namespace

std::filesystem::path source_dir() {
  const char* dir = std::getenv("QOR_SOURCE_DIR");
  return dir != nullptr && dir[0] != '\0' ? std::filesystem::path(dir)
                                          : std::filesystem::path(QOR_TEST_SOURCE_DIR);
}

ScratchDir::ScratchDir(const std::string& stem) {
  std::error_code error;
  const std::filesystem::path base = std::filesystem::temp_directory_path(error);
  if (error) {
    ADD_FAILURE() << "no temporary directory: " << error.message();
    return;
  }
  std::string pattern = (base / (stem + "-XXXXXX")).string();
  // mkdtemp writes the chosen name over the six X's, so the pattern must be a writable string.
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "cannot create a directory like " << pattern;
    return;
  }
  // Set only on success, so the destructor has nothing to remove after a failure.
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

bool run_python_script(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> words{(source_dir() / script).string()};
  words.insert(words.end(), args.begin(), args.end());
  return run_python(words);
}

bool run_python_code(const std::string& code, const std::vector<std::string>& args) {
  std::vector<std::string> words{"-c", code};
  words.insert(words.end(), args.begin(), args.end());
  return run_python(words);
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Stream-buffer iterators keep whitespace bytes, which formatted reads would skip.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace qor_testing
