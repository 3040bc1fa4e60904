/*
 * Runs a Python collector as a child over two pipes and turns its tab-separated output into
 * decoded requests that can be compared with the expected usage metrics. The constructor spawns
 * the child and consumes its port line; after that the waiting methods pull output through
 * read_more into output_, which lines_of counts and stop parses as a whole. End of output is
 * remembered in eof_, which ends the waits early and tells stop whether the child must be killed.
 * The remaining helpers pick a free port, run a scenario in a forked child with a time limit, bind
 * a certificate file over the system bundle, and create test certificates.
 */
#include "core/qor-sdk-telemetry/testing/collector_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>

// POSIX leaves this declaration to the program; it is handed to posix_spawnp so that the collector
// inherits the environment of the test.
extern char** environ;

namespace qor_testing {

namespace {

// Keeps empty fields and returns at least one, so an empty line gives one empty string and callers
// may read index 0 unchecked. "A\t\tB" gives "A", "" and "B".
std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    // For the last field tab is npos, and the count npos - start is still larger than what
    // remains, so substr takes the rest of the line.
    fields.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

// A field beyond the end of the line reads as empty, so a short line leaves members empty rather
// than reading out of bounds.
std::string field(const std::vector<std::string>& f, size_t i) {
  return i < f.size() ? f[i] : std::string();
}

}  // namespace

// Returns the first metric of that name, or null. The pointer refers into this request's own
// vector, so it must not outlive the request or a change to metrics.
const DecodedMetric* DecodedRequest::metric(const std::string& name) const {
  for (const DecodedMetric& m : metrics) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

// The format is positional: a REQUEST line opens a new request, and the lines after it belong to
// that one until the next REQUEST. In the same way a POINT belongs to the latest METRIC of its
// request. Lines with other tags, such as END, add nothing here.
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
    // Without an open request there is nothing to attach the line to, and back() on an empty
    // vector would be undefined.
    if (requests.empty()) continue;
    DecodedRequest& r = requests.back();
    if (tag == "HEADER") {
      r.headers[field(f, 1)] = field(f, 2);
    } else if (tag == "RESOURCE") {
      // Kept as a list in arrival order, duplicates included, so the exact comparison in
      // resource_problems also notices a repeated attribute. Headers go into a map, where a later
      // line with the same name replaces the earlier one.
      r.resource.emplace_back(field(f, 1), field(f, 2));
    } else if (tag == "SCOPE") {
      r.scopes.push_back(field(f, 1) + "|" + field(f, 2));
    } else if (tag == "METRIC") {
      DecodedMetric m;
      m.name = field(f, 1);
      m.unit = field(f, 2);
      m.description = field(f, 3);
      m.kind = field(f, 4);
      // atoi turns a missing or empty field into 0, which is also the member's default.
      m.temporality = std::atoi(field(f, 5).c_str());
      m.monotonic = field(f, 6) == "1";
      r.metrics.push_back(std::move(m));
    } else if (tag == "POINT" && !r.metrics.empty()) {
      r.metrics.back().points.push_back(
          DecodedPoint{field(f, 2), field(f, 3), field(f, 4), field(f, 5), field(f, 6)});
    } else if (tag == "DECODE_ERROR") {
      r.decode_error = true;
    }
  }
  return requests;
}

// Written out separately from kUsageInstruments rather than derived from it, so a change to a
// name, unit, description, kind or type on one side must be made on the other too. Counters appear
// here as "sum", both sorts of gauge as "gauge", U64 as "int" and F64 as "double".
const ExpectedInstrument kExpectedInstruments[16] = {
    {"usage.processed", "ms", "Cumulative duration of audio processed this session.", "gauge",
     "int"},
    {"usage.disallowed", "ms",
     "Cumulative duration of audio passed through without processing this session.", "gauge",
     "int"},
    {"audio.sample_rate", "Hz", "Sample rate of the audio stream configured for this session.",
     "gauge", "int"},
    {"audio.channels", "", "Number of audio channels configured for this session.", "gauge", "int"},
    {"audio.frame_size", "{samples}",
     "Number of samples per processing block configured for this session.", "gauge", "int"},
    {"processor.enhancement_level", "", "Current enhancement strength on a scale from 0.0 to 1.0.",
     "gauge", "double"},
    {"processor.bypass", "",
     "Whether the enhancement processor is in bypass mode (1 = bypass active, 0 = processing "
     "active).",
     "gauge", "int"},
    {"processor.vad_created", "",
     "Whether this session runs a dedicated voice activity detection (VAD) model (1 = VAD "
     "model, 0 = any other model).",
     "gauge", "int"},
    {"experimental.processor.realtime_violations", "",
     "Cumulative number of process() calls that exceeded the audio buffer duration, indicating "
     "real-time budget overruns.",
     "sum", "int"},
    {"experimental.processor.process_duration_avg", "ns",
     "Average wall-clock time spent inside process() per call over the last export interval.",
     "gauge", "double"},
    {"experimental.processor.process_duration_max", "ns",
     "Peak wall-clock time spent inside process() in any single call during the last export "
     "interval.",
     "gauge", "int"},
    {"experimental.vad.speech_duration", "ms",
     "Cumulative duration of audio frames classified as containing speech by the voice activity "
     "detector. Reported for dedicated VAD models only; always zero for enhancement and bypass "
     "models.",
     "gauge", "int"},
    {"experimental.audio.input_clipping_samples", "{samples}",
     "Cumulative number of input samples outside the [-1.0, 1.0] range (full-scale clipping).",
     "sum", "int"},
    {"experimental.audio.output_clipping_samples", "{samples}",
     "Cumulative number of output samples whose absolute value reached or exceeded 1.0 "
     "(full-scale clipping) after enhancement.",
     "sum", "int"},
    {"experimental.audio.snr", "dB",
     "Signal-to-noise ratio of the enhanced audio over the last export interval, computed as "
     "10*log10(signal_power / noise_power) where noise is the residual between the original and "
     "enhanced signal. Not reported during bypass.",
     "gauge", "double"},
    {"processor.output_delay", "{samples}",
     "Algorithmic delay introduced by the enhancement model, measured in samples.", "gauge", "int"},
};

std::string resource_problems(const DecodedRequest& r) {
  // The whole list must equal this single pair, so an extra, missing or repeated attribute fails.
  // The expected text includes the value's kind as a prefix, and a string of another kind would
  // not match.
  if (r.resource == decltype(r.resource){{"service.name", "string_value:qor-sdk"}}) return {};
  std::ostringstream p;
  p << "resource is not exactly service.name=qor-sdk:";
  for (auto& [k, v] : r.resource) p << " " << k << "=" << v;
  p << "\n";
  return p.str();
}

// Collects every difference as one line of text instead of stopping at the first, so a failing
// test shows them together. An instrument that values does not name still has everything but its
// value checked.
std::string usage_request_problems(const DecodedRequest& r, const std::string& point_attributes,
                                   const std::map<std::string, std::string>& values) {
  std::ostringstream p;
  if (r.decode_error) p << "undecodable body\n";
  p << resource_problems(r);
  // The parser joins the two scope fields with a bar, so "qor_usage|" demands that the second
  // field is empty.
  if (r.scopes != std::vector<std::string>{"qor_usage|"}) p << "scope is not qor_usage alone\n";
  // The loop below looks up expected names only, so this count is what exposes an additional
  // metric. Sixteen metrics with all sixteen names found also means that none occurs twice.
  if (r.metrics.size() != std::size(kExpectedInstruments)) p << r.metrics.size() << " metrics\n";
  for (const ExpectedInstrument& e : kExpectedInstruments) {
    const DecodedMetric* m = r.metric(e.name);
    if (m == nullptr) {
      p << e.name << ": missing\n";
      continue;
    }
    if (m->unit != e.unit) p << e.name << ": unit '" << m->unit << "'\n";
    if (m->description != e.description)
      p << e.name << ": description '" << m->description << "'\n";
    if (m->kind != e.kind) p << e.name << ": kind " << m->kind << "\n";
    const bool sum = std::string(e.kind) == "sum";
    // In OTLP, temporality 2 is cumulative. Gauges have no temporality, so the test applies to
    // sums alone.
    if (sum && (m->temporality != 2 || !m->monotonic)) {
      p << e.name << ": not a cumulative monotonic sum\n";
    }
    if (m->points.size() != 1) {
      p << e.name << ": " << m->points.size() << " points\n";
      // The checks below read points[0], which does not exist when the list is empty.
      continue;
    }
    const DecodedPoint& point = m->points[0];
    if (point.type != e.type) p << e.name << ": value type " << point.type << "\n";
    const auto value = values.find(e.name);
    // Values are compared as text, so the expected string must have the decoder's exact
    // formatting: "1" and "1.0" differ.
    if (value != values.end() && point.value != value->second) {
      p << e.name << ": value " << point.value << ", expected " << value->second << "\n";
    }
    if (point.attributes != point_attributes) {
      p << e.name << ": attributes " << point.attributes << "\n";
    }
    if (point.start_ns == "0" || point.time_ns == "0") p << e.name << ": no timestamps\n";
  }
  return p.str();
}

// ADD_FAILURE records the failure without leaving the test, so callers can go on with port_ still
// 0. If the child started but gave no port, pid_ stays set and the destructor ends it.
CollectorProcess::CollectorProcess(const std::vector<std::string>& args) {
  int in_pipe[2];
  int out_pipe[2];
  // Close-on-exec keeps the parent's pipe ends out of the child. If the child held the write end
  // of its own input, closing to_child_ would never give it the end of input that stop relies on.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pipes for the collector";
    return;
  }
  const char* python_env = std::getenv("QOR_PYTHON");
  const std::string python = python_env != nullptr ? python_env : "python3";
  const std::string script = (source_dir() / "tests/support/otlp_collector.py").string();
  std::vector<std::string> words{python, script};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of words, so words must not change from here until the spawn has
  // returned.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made on descriptors 0 and 1 do not carry the close-on-exec flag, so they survive
  // the exec while the originals close.
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  const int rc = posix_spawnp(&pid_, python.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent gives up the child's ends. While it held the write end of the output pipe, read
  // would never report the end of output after the child exits.
  close(in_pipe[0]);
  close(out_pipe[1]);
  to_child_ = in_pipe[1];
  from_child_ = out_pipe[0];
  if (rc != 0) {
    // The pid is not defined after a failed spawn; -1 keeps the destructor from waiting for or
    // killing an unrelated process.
    pid_ = -1;
    ADD_FAILURE() << "cannot start the collector";
    return;
  }
  // The first line is the port.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (output_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    // A false result alone may just mean that half a second passed without output; only the end of
    // output makes further waiting pointless.
    if (!read_more(std::chrono::milliseconds(500)) && eof_) break;
  }
  const size_t newline = output_.find('\n');
  if (newline == std::string::npos || output_.rfind("PORT\t", 0) != 0) {
    ADD_FAILURE() << "the collector did not report its port";
    return;
  }
  // "PORT\t" has five characters. For "PORT\t4317\n" the newline is at 9, so substr(5, 4) gives
  // "4317", and the erase below removes ten characters, leaving any request output that arrived in
  // the same read.
  port_ = std::atoi(output_.substr(5, newline - 5).c_str());
  output_.erase(0, newline + 1);
}

CollectorProcess::~CollectorProcess() {
  if (pid_ > 0) stop();
}

std::string CollectorProcess::url(const std::string& path, bool https) const {
  return std::string(https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

// Does one poll and at most one read of up to 4096 bytes, which may end in the middle of a line.
// False means a timeout, a failed poll or the end of output; callers tell the last apart by eof_,
// which is never reset.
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

// Counts over everything received since the port line, so results are totals and not increments.
// The tag must be the whole first field: "END" matches "END\n" and "END\t5\n" but not "ENDED\n".
// An unfinished last line is not counted until its newline arrives.
size_t CollectorProcess::lines_of(const char* tag) const {
  const std::string line = std::string(tag) + "\n";
  const std::string prefix = std::string(tag) + "\t";
  size_t count = 0;
  size_t start = 0;
  for (size_t end = output_.find('\n'); end != std::string::npos; end = output_.find('\n', start)) {
    const std::string_view text(output_.data() + start, end + 1 - start);
    if (text == line || text.substr(0, prefix.size()) == prefix) ++count;
    start = end + 1;
  }
  return count;
}

bool CollectorProcess::wait_for_lines(const char* tag, size_t count,
                                      std::chrono::milliseconds limit) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + limit;
  // The count is checked before the end of output, so lines that came just before the child exited
  // still satisfy the wait. With a limit of 0, reading goes on as long as data is ready at once.
  for (;;) {
    if (lines_of(tag) >= count) return true;
    if (eof_) return false;
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
    // The lower bound matters because poll treats a negative timeout as unlimited; the upper bound
    // makes the loop look at the clock at least every 200 ms.
    const milliseconds wait = std::clamp(left, milliseconds(0), milliseconds(200));
    if (!read_more(wait) && steady_clock::now() >= deadline) return false;
  }
}

bool CollectorProcess::wait_for_requests(size_t count, std::chrono::milliseconds limit) {
  // Counts END rather than REQUEST lines, so a request still being printed does not count yet.
  return wait_for_lines("END", count, limit);
}

bool CollectorProcess::wait_for_refused_handshakes(size_t count, std::chrono::milliseconds limit) {
  return wait_for_lines("TLS_REFUSED", count, limit);
}

// The order matters: close the input so the child finishes, drain its output, then wait for it.
// Waiting first could hang, because a child with a full output pipe blocks in write and never
// exits.
std::vector<DecodedRequest> CollectorProcess::stop() {
  if (to_child_ >= 0) {
    close(to_child_);  // the collector stops when its input closes
    to_child_ = -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!eof_ && std::chrono::steady_clock::now() < deadline) {
    read_more(std::chrono::milliseconds(200));
  }
  if (from_child_ >= 0) {
    close(from_child_);
    from_child_ = -1;
  }
  if (pid_ > 0) {
    // No end of output within 30 seconds means the child may still be running, and the waitpid
    // below has no time limit of its own.
    if (!eof_) kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    // Marks the child as reaped, so the destructor does not stop it a second time.
    pid_ = -1;
  }
  return parse_collector_output(output_);
}

// Binding to port 0 lets the kernel choose a free port, and getsockname reads back which one. The
// socket never listens. Returns 0 when a step fails.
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

// The child reports through a pipe, and the parent combines three signs: the text, the end of the
// pipe and the exit status. Success needs all of them, so a scenario that crashes or calls exit(0)
// early, leaving no text, is reported as a failure.
std::string run_in_child(const std::function<std::string()>& scenario, std::chrono::seconds limit) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return "no pipe for the child";
  // Output still buffered in stdio would be copied by fork and could be printed by both processes.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    std::string problems = scenario();
    if (problems.empty()) problems = "\n";  // something to read: the scenario got to its end
    // write may accept only part of a long report, so the loop continues from the first unwritten
    // byte.
    for (size_t done = 0; done < problems.size();) {
      const ssize_t n = write(report[1], problems.data() + done, problems.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // Leaves without running exit handlers or static destructors, which belong to the parent's
    // copy of the test program.
    _exit(0);
  }
  // The parent's write end must be closed, or the read below would never see the end of the
  // report.
  close(report[1]);
  if (pid < 0) {
    close(report[0]);
    return "fork failed";
  }
  std::string text;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    pollfd p{report[0], POLLIN, 0};
    // Waits in slices of 100 ms so that the deadline is checked even when the child stays silent.
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[1024];
    const ssize_t n = read(report[0], buffer, sizeof buffer);
    if (n <= 0) {
      ended = true;
    } else {
      text.append(buffer, static_cast<size_t>(n));
    }
  }
  close(report[0]);
  int status = 0;
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    // Whatever the child had reported before the kill is kept in front of the message.
    return text + "the child did not end within " + std::to_string(limit.count()) + " s";
  }
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty()) {
    return text + "the child ended abnormally (status " + std::to_string(status) + ")";
  }
  // A lone newline is the child's mark for no problems and becomes the empty string that callers
  // test for.
  return text == "\n" ? std::string() : text;
}

bool system_store_trusts_only(const std::string& ca_file) {
  // Both ids are read before unshare, because in the new user namespace they show as the overflow
  // id until the maps are written. Unsharing a user namespace also fails in a process with several
  // threads.
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
  auto write_file = [](const char* path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    // The text may sit in the stream's buffer until close, so a refusal by the kernel shows only
    // after it.
    out.close();
    return !out.fail();
  };
  // Setting the group map needs setgroups denied first; a failure shows in the mount below.
  write_file("/proc/self/setgroups", "deny");
  // A map line holds the id inside, the id outside and a count: for user 1000, "0 1000 1" makes
  // that one user root within the namespace.
  write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
  write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  // Making every mount private first keeps the bind mount from spreading back to the mount
  // namespace the process came from. The && skips the bind when that step fails.
  return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount(ca_file.c_str(), kSystemBundle, nullptr, MS_BIND, nullptr) == 0;
}

// The script makes a self-signed authority, then a server key and signing request, then signs that
// request with the authority. Each openssl call runs with check=True, so the first failure ends
// the script. The keys are unencrypted, so no passphrase is needed to load them, and the address
// is given as an IP subjectAltName because clients match IP addresses against that entry. Both
// certificates last two days.
TestPki::TestPki() {
  ok = run_python_code(
      "import subprocess, sys\n"
      "d = sys.argv[1]\n"
      "def run(*a):\n"
      "    subprocess.run(a, check=True, cwd=d, stdout=subprocess.DEVNULL,\n"
      "                   stderr=subprocess.DEVNULL)\n"
      "ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes']\n"
      "run('openssl', 'req', '-x509', *ec, '-keyout', 'ca.key', '-out', 'ca.pem',\n"
      "    '-days', '2', '-subj', '/CN=qor test authority',\n"
      "    '-addext', 'basicConstraints=critical,CA:TRUE',\n"
      "    '-addext', 'keyUsage=critical,keyCertSign,cRLSign')\n"
      "run('openssl', 'req', *ec, '-keyout', 'server.key', '-out', 'server.csr',\n"
      "    '-subj', '/CN=127.0.0.1')\n"
      "open(d + '/ext.cnf', 'w').write('subjectAltName=IP:127.0.0.1\\n'\n"
      "    'basicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n')\n"
      "run('openssl', 'x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem',\n"
      "    '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'server.pem', '-days', '2',\n"
      "    '-extfile', 'ext.cnf')\n",
      {dir.path().string()});
}

// Returns the file's full text, or an empty string when it cannot be opened, for instance because
// ok is false.
std::string TestPki::ca_pem() const {
  std::ifstream in(file("ca.pem"));
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace qor_testing
