/*
 * Runs a Python collector as a child process and turns the tab-separated lines it prints into
 * DecodedRequest values for tests to inspect. The constructor connects two pipes, starts the
 * script and waits for its port, which url() then needs. Everything the child prints afterwards
 * gathers in output_, filled by read_more(); wait_for_requests() only counts finished requests
 * there, and stop() parses the whole text once the child is done. Closing the child's input is the
 * signal to stop, so the pipe ends decide how both processes finish.
 */
#include "core/qor-sdk-telemetry/tests/collector_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "tests/support/cpp/python_runner.h"

// POSIX leaves this declaration to the program; it hands the test's environment on to the
// collector.
extern char** environ;

namespace qor_testing {

namespace {

// Keeps empty fields and returns at least one, so the parser can read f[0] even for a blank line:
// "a\t\tb" gives "a", "" and "b". For the last field tab is npos, and substr cuts the oversized
// length at the end of the line.
std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

// Fields missing at the end of a line read as empty instead of being indexed out of range.
std::string field(const std::vector<std::string>& f, size_t i) {
  return i < f.size() ? f[i] : std::string();
}

}  // namespace

// Gives the first metric of that name, or null. The pointer leads into metrics, so it holds only
// while the request lives and that vector is unchanged.
const DecodedMetric* DecodedRequest::metric(const std::string& name) const {
  for (const DecodedMetric& m : metrics) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

// Depends on line order: REQUEST opens a record, and later lines add to the newest one. Lines with
// other tags, END among them, are skipped.
std::vector<DecodedRequest> parse_collector_output(const std::string& output) {
  std::vector<DecodedRequest> requests;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    const std::vector<std::string> f = split_tabs(line);
    const std::string& tag = f[0];
    if (tag == "REQUEST") {
      DecodedRequest r;
      r.target = field(f, 1);
      r.content_type = field(f, 2);
      r.user_agent = field(f, 3);
      r.body_sha256 = field(f, 4);
      r.tls_version = field(f, 5);
      requests.push_back(std::move(r));
      continue;
    }
    // Drops lines ahead of the first REQUEST, since back() needs an element.
    if (requests.empty()) continue;
    DecodedRequest& r = requests.back();
    if (tag == "HEADER") {
      r.headers[field(f, 1)] = field(f, 2);
    } else if (tag == "RESOURCE") {
      r.resource.emplace_back(field(f, 1), field(f, 2));
    } else if (tag == "SCOPE") {
      r.scopes.push_back(field(f, 1) + "|" + field(f, 2));
    } else if (tag == "METRIC") {
      DecodedMetric m;
      m.name = field(f, 1);
      m.unit = field(f, 2);
      m.description = field(f, 3);
      m.kind = field(f, 4);
      m.temporality = std::atoi(field(f, 5).c_str());
      m.monotonic = field(f, 6) == "1";
      r.metrics.push_back(std::move(m));
    } else if (tag == "POINT" && !r.metrics.empty()) {
      // A point belongs to the latest METRIC line of the same request and is ignored if there is
      // none. Field 1 of the line is not kept.
      r.metrics.back().points.push_back(
          DecodedPoint{field(f, 2), field(f, 3), field(f, 4), field(f, 5), field(f, 6)});
    } else if (tag == "DECODE_ERROR") {
      r.decode_error = true;
    }
  }
  return requests;
}

CollectorProcess::CollectorProcess(const std::vector<std::string>& args) {
  int in_pipe[2];
  int out_pipe[2];
  // Close-on-exec keeps the child from inheriting the raw pipe ends; the copies made on 0 and 1
  // below lose the flag. If the child held the write end of its own input, closing to_child_ would
  // never reach it as end of file.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pipes for the collector";
    return;
  }
  const char* python_env = std::getenv("QOR_PYTHON");
  const std::string python = python_env != nullptr ? python_env : "python3";
  const std::string script = (source_dir() / "tests/support/otlp_collector.py").string();
  std::vector<std::string> words{python, script};
  words.insert(words.end(), args.begin(), args.end());
  // These pointers lead into words, which must stay unchanged until the spawn call returns.
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  const int rc = posix_spawnp(&pid_, python.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent gives up the child's ends. With out_pipe[1] still open here, reading would never
  // report end of file after the child exits.
  close(in_pipe[0]);
  close(out_pipe[1]);
  to_child_ = in_pipe[1];
  from_child_ = out_pipe[0];
  if (rc != 0) {
    pid_ = -1;
    ADD_FAILURE() << "cannot start the collector";
    return;
  }
  // The first line is the port.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // A false from read_more() may just be a quiet half second, so only eof_ ends the wait early.
  while (output_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    if (!read_more(std::chrono::milliseconds(500)) && eof_) break;
  }
  const size_t newline = output_.find('\n');
  if (newline == std::string::npos || output_.rfind("PORT\t", 0) != 0) {
    ADD_FAILURE() << "the collector did not report its port";
    return;
  }
  // The prefix is five characters: for "PORT\t8080\n" the newline is at 9, so four digits are
  // taken. Output read along with this line stays in the buffer.
  port_ = std::atoi(output_.substr(5, newline - 5).c_str());
  output_.erase(0, newline + 1);
}

// stop() resets pid_, so nothing is left to do after an explicit stop.
CollectorProcess::~CollectorProcess() {
  if (pid_ > 0) stop();
}

std::string CollectorProcess::url(const std::string& path, bool https) const {
  return std::string(https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

// True only when bytes were added. A timeout also gives false but leaves eof_ unset, while a read
// error counts as the end of the output.
bool CollectorProcess::read_more(std::chrono::milliseconds limit) {
  if (eof_ || from_child_ < 0) return false;
  pollfd p{from_child_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char buffer[4096];
  const ssize_t n = read(from_child_, buffer, sizeof buffer);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  output_.append(buffer, static_cast<size_t>(n));
  return true;
}

size_t CollectorProcess::complete_requests() const {
  size_t count = 0;
  for (size_t pos = output_.find("END\n"); pos != std::string::npos;
       pos = output_.find("END\n", pos + 1)) {
    // Counts END only as a whole line, so a field that ends in "END" does not pass for a finished
    // request.
    if (pos == 0 || output_[pos - 1] == '\n') ++count;
  }
  return count;
}

// count is the total since the collector started, not the number of new requests: to wait for a
// second one, pass 2.
bool CollectorProcess::wait_for_requests(size_t count, std::chrono::milliseconds limit) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + limit;
  for (;;) {
    if (complete_requests() >= count) return true;
    if (eof_) return false;
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
    // Past the deadline left is negative, which poll would take as no time limit, hence the lower
    // bound of 0. A zero limit still gets one read attempt.
    const milliseconds wait = std::clamp(left, milliseconds(0), milliseconds(200));
    if (!read_more(wait) && steady_clock::now() >= deadline) return false;
  }
}

std::vector<DecodedRequest> CollectorProcess::stop() {
  if (to_child_ >= 0) {
    close(to_child_);  // the collector stops when its input closes
    to_child_ = -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Drains the output before waiting for the exit, because a child blocked on a full pipe could
  // not finish.
  while (!eof_ && std::chrono::steady_clock::now() < deadline) {
    read_more(std::chrono::milliseconds(200));
  }
  if (from_child_ >= 0) {
    close(from_child_);
    from_child_ = -1;
  }
  if (pid_ > 0) {
    // Without end of file by the deadline the child may still be running, and waitpid would block
    // on it. The wait also reaps the process.
    if (!eof_) kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  return parse_collector_output(output_);
}

// Binding to port 0 lets the kernel choose a free port. The socket never listens and is closed
// before returning, so the number is not reserved. Gives 0 on failure.
int unused_local_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
}

}  // namespace qor_testing
