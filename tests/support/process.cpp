/*
 * Starts programs through spawn() and wraps each in a Child that owns the process id and the pipe
 * ends. All reading goes through pump(), which appends to out_ and err_; wait_for_output(),
 * next_line() and finish() loop over it until their condition or deadline is met. finish() reaps
 * the process and clears pid_, after which the destructor has nothing left to kill. The remaining
 * functions prepare files, scripts and copies of the executables for such runs.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace processes {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Reads errno, so it has to be called right after the failing call, before anything else can
// change it.
[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Copies this process's environment without the names in `changes`, then appends those that have a
// value. With {HOME: "/x", LANG: nothing}, the inherited HOME is replaced by "HOME=/x" and LANG is
// gone, with no duplicate entries.
std::vector<std::string> environment_with(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    if (!changes.contains(name)) entries.push_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (value) entries.push_back(name + "=" + *value);
  }
  return entries;
}

}  // namespace

// Only this file is compiled with the build's own paths, so every other test object
// is the same in every checkout and can come from the compiler cache.
fs::path binary() {
  return VORLIN_BINARY;
}

fs::path source_dir() {
  return VORLIN_SOURCE_DIR;
}

pid_t spawn(const Launch& launch, int out_fd, int err_fd, int in_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  // dup2 clears close-on-exec on the copy, so the child keeps descriptors 1 and 2 while the
  // original pipe ends close at exec.
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  if (!launch.directory.empty()) {
    // Runs in the child before the exec, so a relative program path with a slash is resolved from
    // this directory.
    posix_spawn_file_actions_addchdir_np(&actions, launch.directory.c_str());
  }
  // The child starts with default signal handling whatever this process uses.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  // Ignored signals survive an exec, and write_input() ignores SIGPIPE in this process; without
  // the reset children would inherit that.
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  const std::string program = launch.program.empty() ? binary().string() : launch.program;
  std::vector<std::string> words{program};
  words.insert(words.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  // argv points into `words`, which must not grow or go away until the spawn is done; envp relies
  // on `environment` in the same way.
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  auto environment = environment_with(launch.environment);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int failure =
      posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawnp returns the error number instead of setting errno, so throw_errno would not fit
  // here.
  if (failure != 0) throw std::system_error(failure, std::generic_category(), "posix_spawn");
  return pid;
}

// A constructor that throws never gets its destructor run, so each failure path closes by hand the
// descriptors opened so far.
Child::Child(const Launch& launch) {
  int out_fds[2];
  int err_fds[2];
  // Close-on-exec keeps these ends out of other children started meanwhile. A sibling holding a
  // write end would delay the end of output until it exits too.
  if (::pipe2(out_fds, O_CLOEXEC) != 0) throw_errno("pipe");
  if (::pipe2(err_fds, O_CLOEXEC) != 0) {
    // Saved first, because close() may overwrite errno.
    const int error = errno;
    ::close(out_fds[0]);
    ::close(out_fds[1]);
    throw std::system_error(error, std::generic_category(), "pipe");
  }
  out_pipe_ = out_fds[0];
  err_pipe_ = err_fds[0];
  int in_fds[2] = {-1, -1};
  if (launch.input && ::pipe2(in_fds, O_CLOEXEC) != 0) {
    const int error = errno;
    for (int descriptor : {out_fds[0], out_fds[1], err_fds[0], err_fds[1]}) ::close(descriptor);
    throw std::system_error(error, std::generic_category(), "pipe");
  }
  try {
    pid_ = spawn(launch, out_fds[1], err_fds[1], in_fds[0]);
  } catch (...) {
    for (int descriptor : {out_fds[1], err_fds[1], out_pipe_, err_pipe_, in_fds[0], in_fds[1]}) {
      if (descriptor >= 0) ::close(descriptor);
    }
    throw;
  }
  ::close(out_fds[1]);
  ::close(err_fds[1]);
  // The child's ends are of no use here. Had the write ends stayed open, reading would never reach
  // the end; with this reading end open, a write to a dead child would not fail with EPIPE.
  if (in_fds[0] >= 0) ::close(in_fds[0]);
  in_pipe_ = in_fds[1];
}

Child::~Child() {
  // pid_ is positive only until finish() has reaped the child, so an id the system may have given
  // to another process is never signalled.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_pipe_ >= 0) ::close(out_pipe_);
  if (err_pipe_ >= 0) ::close(err_pipe_);
  if (in_pipe_ >= 0) ::close(in_pipe_);
}

// Blocks while the pipe is full and returns once every byte is in the pipe, which does not mean
// that the child has read them.
bool Child::write_input(std::string_view bytes) {
  // A child that stopped reading ends the write with EPIPE, not this process.
  static const bool ignored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  static_cast<void>(ignored);
  // write() may take only part of the bytes; the rest is tried again, also after an interruption
  // by a signal.
  while (!bytes.empty() && in_pipe_ >= 0) {
    const ssize_t written = ::write(in_pipe_, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return bytes.empty();
}

// lines_read_ moves through out_ without removing anything, so out() and wait_for_output() still
// see the whole text. With "a\nb\nc" the calls give "a" (offset 2), then "b" (offset 4); "c" has
// no line feed and is not returned unless one arrives.
std::optional<std::string> Child::next_line(std::chrono::milliseconds deadline) {
  const auto end = Clock::now() + deadline;
  for (;;) {
    const auto feed = out_.find('\n', lines_read_);
    if (feed != std::string::npos) {
      std::string line = out_.substr(lines_read_, feed - lines_read_);
      lines_read_ = feed + 1;
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    // Time left is cut to whole milliseconds, so less than one counts as passed. Lines already
    // buffered are returned before this test, even with a zero deadline.
    if (left.count() <= 0 || out_pipe_ < 0) return std::nullopt;
    pump(left);
  }
}

void Child::close_input() {
  if (in_pipe_ >= 0) ::close(in_pipe_);
  // Marks the pipe as closed, so that a second call or the destructor does not close a reused
  // descriptor.
  in_pipe_ = -1;
}

// Waits for either pipe, then does at most one read of up to 4096 bytes on each ready one. Closed
// pipes are left out of the poll, and `owners` leads back to the member that becomes -1 when its
// stream ends.
bool Child::pump(std::chrono::milliseconds timeout) {
  pollfd fds[2];
  std::string* sinks[2];
  int* owners[2];
  int count = 0;
  for (auto [descriptor, sink] : {std::pair{&out_pipe_, &out_}, std::pair{&err_pipe_, &err_}}) {
    if (*descriptor < 0) continue;
    fds[count] = {*descriptor, POLLIN, 0};
    sinks[count] = sink;
    owners[count] = descriptor;
    ++count;
  }
  if (count == 0) return false;
  const int ready = ::poll(fds, static_cast<nfds_t>(count), static_cast<int>(timeout.count()));
  // An interrupted poll counts as a round without data; the callers work out their remaining time
  // again.
  if (ready < 0 && errno != EINTR) throw_errno("poll");
  for (int i = 0; i < count && ready > 0; ++i) {
    // Tests for any event, not just POLLIN: a hang-up alone must also lead to the read that
    // returns 0 and closes the pipe.
    if (fds[i].revents == 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
    if (got > 0) {
      sinks[i]->append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      ::close(*owners[i]);
      *owners[i] = -1;
    }
  }
  return out_pipe_ >= 0 || err_pipe_ >= 0;
}

bool Child::wait_for_output(const std::string& text, std::chrono::milliseconds deadline) {
  const auto end = Clock::now() + deadline;
  // Searches everything written since the start, so text that arrived before the call counts at
  // once.
  while (out_.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0 || out_pipe_ < 0) return false;
    if (!pump(left)) return out_.find(text) != std::string::npos;
  }
  return true;
}

void Child::signal(int number) {
  if (pid_ > 0) ::kill(pid_, number);
}

// Draining both pipes together keeps the child from blocking on a full one. A child that reads its
// input to the end needs close_input() before this, because the input is closed here only after
// the output has ended.
Outcome Child::finish(std::chrono::milliseconds deadline) {
  const auto end = Clock::now() + deadline;
  while (out_pipe_ >= 0 || err_pipe_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) {
      ::kill(pid_, SIGKILL);
      break;
    }
    pump(left);
  }
  close_input();
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  Outcome outcome;
  // An exit with 3 gives 3; a death by SIGKILL (9) gives 128 + 9 = 137.
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  outcome.out = out_;
  outcome.err = err_;
  return outcome;
}

Outcome run(const Launch& launch) {
  Child child(launch);
  return child.finish(std::chrono::seconds(60));
}

// All children are started before the first is awaited. Each one's 60 seconds begin when its turn
// comes, and unique_ptr is needed because a Child cannot be copied or moved.
std::vector<Outcome> run_all(const std::vector<Launch>& launches) {
  std::vector<std::unique_ptr<Child>> children;
  for (const auto& launch : launches) children.push_back(std::make_unique<Child>(launch));
  std::vector<Outcome> outcomes;
  for (auto& child : children) outcomes.push_back(child->finish(std::chrono::seconds(60)));
  return outcomes;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  // For an empty file this sets the fail bit of `text`, which does no harm: the result is still
  // the empty string.
  text << in.rdbuf();
  return text.str();
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  // lstat looks at a symbolic link itself, not at what it points to.
  if (::lstat(path.c_str(), &info) != 0) throw_errno("lstat");
  // Drops the file type and keeps the set-id and sticky bits: 0100644 becomes 0644.
  return info.st_mode & 07777;
}

void write_script(const fs::path& target, const std::string& body) {
  fs::create_directories(target.parent_path());
  {
    // The inner scope closes the file before anyone can run it; Linux refuses to execute a file
    // that is still open for writing.
    std::ofstream out(target);
    out << "#!/bin/sh\n" << body << "\n";
  }
  fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

fs::path binary_beside(const fs::path& folder, const std::map<std::string, std::string>& tools) {
  fs::create_directories(folder);
  const fs::path copy = folder / "vorlin";
  fs::copy_file(binary(), copy, fs::copy_options::overwrite_existing);
  // `vorlin` starts the server from its own folder.
  const fs::path server = binary().parent_path() / "vorlin-server";
  fs::copy_file(server, folder / server.filename(), fs::copy_options::overwrite_existing);
  for (const auto& [name, script] : tools) write_script(folder / name, script);
  return copy;
}

}  // namespace processes
