#include "core/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <string_view>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime.hpp"

extern char** environ;

namespace core::process {
namespace asio = boost::asio;
namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// A started child that is killed and reaped unless it was reaped already, so
// that no path (time-out, cancellation, a destroyed coroutine) leaves it running
// or leaves a zombie. The final wait after the kill runs on the blocking pool.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { kill(); }

  pid_t pid() const { return pid_; }

  // The exit status when the child has ended, without waiting; once reaped, the
  // same status again (never a wait for some other child).
  std::optional<int> poll() {
    if (pid_ <= 0) return ended_;
    int status = 0;
    const pid_t result = ::waitpid(pid_, &status, WNOHANG);
    if (result < 0 && errno == ECHILD) {
      // Reaped by someone else: gone all the same, with no status to tell.
      pid_ = -1;
      ended_ = -1;
      return ended_;
    }
    if (result != pid_) return std::nullopt;
    pid_ = -1;
    ended_ = decode_status(status);
    return ended_;
  }

  // Sends SIGKILL to the child's process group, so that helpers it started
  // end with it, and leaves the reaping to poll. The group's id cannot be
  // taken by another process while the child is not reaped.
  void signal_kill() {
    if (pid_ > 0) ::kill(-pid_, SIGKILL);
  }

  void kill() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    asio::post(blocking_pool(), [pid = pid_] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    });
    pid_ = -1;
    ended_ = 128 + SIGKILL;
  }

 private:
  pid_t pid_;
  std::optional<int> ended_;
};

// What the child does between vfork and exec. The server is multi-threaded, so
// only async-signal-safe calls are made here: everything that allocates (the
// argument vector, the descriptor list) was made before. The child borrows the
// parent's memory until it execs (as posix_spawn's own child does, which is
// what keeps a start cheap however large the server grows), so it writes only
// the scratch below and is not instrumented by the address sanitizer, whose
// stack bookkeeping would be left behind in the parent's shadow memory. A
// failure is written to `report` as the errno value, and the child ends with 127.
#if defined(__SANITIZE_ADDRESS__)
#define VORLIN_CHILD_CODE __attribute__((no_sanitize_address, noinline))
#else
#define VORLIN_CHILD_CODE __attribute__((noinline))
#endif

struct Launch {
  const char* program;
  char* const* argv;
  const int* passed;  // becoming 3, 4, ...
  int* parked;        // scratch of the same length
  int count;
  int piped;   // -1, or the descriptor that becomes `target`
  int target;  // 1 or 2
  int report;  // close-on-exec; written only on failure
  pid_t parent;
  int descriptor_limit;  // for kernels without close_range
  bool keep_error;       // standard error stays the server's own
  char* const* environment;
};

// The kernel's own form of a signal action, as rt_sigaction takes it.
struct KernelAction {
  void (*handler)(int) = SIG_DFL;
  unsigned long flags = 0;
  void (*restorer)() = nullptr;
  unsigned long mask = 0;
};

[[noreturn]] VORLIN_CHILD_CODE void fail(int report) {
  const int error = errno;
  while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Closes every descriptor from `low` to `high`, both included.
VORLIN_CHILD_CODE void close_between(int low, int high, int limit) {
  if (low > high) return;
  if (::syscall(SYS_close_range, static_cast<unsigned>(low), static_cast<unsigned>(high), 0) == 0)
    return;
  for (int descriptor = low; descriptor <= high && descriptor < limit; ++descriptor) {
    ::close(descriptor);
  }
}

// Makes `descriptor` the null device, opened for reading or writing.
VORLIN_CHILD_CODE void null_device(int descriptor, int flags, int report) {
  const int opened = ::open("/dev/null", flags);
  if (opened < 0) fail(report);
  if (opened != descriptor) {
    if (::dup2(opened, descriptor) < 0) fail(report);
    ::close(opened);
  }
}

[[noreturn]] VORLIN_CHILD_CODE void start_child(Launch& launch) {
  // The child dies with the server, even when the server is killed outright;
  // a server that already died before this call is caught by the parent check.
  // (System calls made directly here and below: a sanitizer's wrapper of the
  // library function might keep state, in memory the child shares.)
  if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) fail(launch.report);
  if (::getppid() != launch.parent) ::_exit(127);
  // A group of its own, so that a kill reaches whatever the tool starts itself.
  if (::setpgid(0, 0) != 0) fail(launch.report);
  // The server's own signal handlers must not run here; the mask, still full
  // from the fork, is emptied last.
  const KernelAction default_action{};  // SIG_DFL, no flags, nothing masked
  for (int signal = 1; signal < NSIG; ++signal) {
    ::syscall(SYS_rt_sigaction, signal, &default_action, nullptr, sizeof(unsigned long));
  }

  // Every descriptor the child keeps is first moved above the numbers it is
  // given, so that placing one never overwrites another still to be placed
  // (the server's own 0, 1 and 2 may be closed, and then reused by its files).
  const int above = 3 + launch.count;
  const int report = ::fcntl(launch.report, F_DUPFD_CLOEXEC, above);
  if (report < 0) fail(launch.report);
  for (int i = 0; i < launch.count; ++i) {
    launch.parked[i] = ::fcntl(launch.passed[i], F_DUPFD_CLOEXEC, above);
    if (launch.parked[i] < 0) fail(report);
  }
  const int piped = launch.piped < 0 ? -1 : ::fcntl(launch.piped, F_DUPFD_CLOEXEC, above);
  if (launch.piped >= 0 && piped < 0) fail(report);

  null_device(0, O_RDONLY, report);
  for (const int stream : {1, 2}) {
    if (piped >= 0 && stream == launch.target) {
      if (::dup2(piped, stream) < 0) fail(report);
    } else if (stream == 1 || !launch.keep_error) {
      null_device(stream, O_WRONLY, report);
    }
  }
  for (int i = 0; i < launch.count; ++i) {
    if (::dup2(launch.parked[i], 3 + i) < 0) fail(report);
  }
  // Nothing else is inherited, also what was opened elsewhere without
  // close-on-exec; the report descriptor closes itself at exec.
  close_between(above, report - 1, launch.descriptor_limit);
  close_between(report + 1, INT_MAX, launch.descriptor_limit);

  const unsigned long none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  ::execve(launch.program, launch.argv, launch.environment);
  fail(report);
}

// How a child's standard error and environment are set up.
struct Surroundings {
  bool keep_error = false;  // the server's own standard error instead of the null device
  // Variables set on top of the server's own environment; none: the server's as it is.
  const std::vector<std::pair<std::string, std::string>>* environment = nullptr;
};

// The server's environment with `changes` set on top, as "NAME=value" texts.
std::vector<std::string> merged_environment(
    const std::vector<std::pair<std::string, std::string>>& changes) {
  std::vector<std::string> merged;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text(*entry);
    const auto name = text.substr(0, text.find('='));
    const bool replaced = std::any_of(changes.begin(), changes.end(),
                                      [&](const auto& change) { return change.first == name; });
    if (!replaced) merged.emplace_back(text);
  }
  for (const auto& [name, value] : changes) merged.push_back(name + "=" + value);
  return merged;
}

// Starts the child; nothing when it could not be started, with errno telling why.
// With `piped` set, that descriptor becomes the child's standard output (or its
// standard error, when `target` is 2) instead of the null device.
//
// The child is killed when the thread that started it ends (PR_SET_PDEATHSIG
// follows the thread, not the process). Children are started on the connection
// loops, the main context's threads and the blocking pool, all of which run
// until the process ends, so in effect the child dies with the server.
std::optional<pid_t> spawn(const std::filesystem::path& program,
                           const std::vector<std::string>& arguments,
                           const std::vector<int>& passed, int piped = -1, int target = 1,
                           Surroundings surroundings = {}) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> variables;
  std::vector<char*> envp;
  if (surroundings.environment) {
    variables = merged_environment(*surroundings.environment);
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
  }
  std::vector<int> parked(passed.size());
  rlimit descriptors{};
  int limit = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY) {
    limit = static_cast<int>(std::min<rlim_t>(descriptors.rlim_cur, INT_MAX));
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::nullopt;
  Launch launch{program.c_str(),
                argv.data(),
                passed.data(),
                parked.data(),
                static_cast<int>(passed.size()),
                piped,
                target,
                report[1],
                ::getpid(),
                limit,
                surroundings.keep_error,
                surroundings.environment ? envp.data() : environ};

  // No signal handler may run in the child before its dispositions are reset.
  sigset_t all;
  sigset_t previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::vfork();
  if (pid == 0) start_child(launch);
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    errno = fork_error;
    return std::nullopt;
  }
  // The report pipe closes at the child's exec; an errno value on it means the
  // child never got there and has ended.
  int child_error = 0;
  ssize_t count = 0;
  do {
    count = ::read(report[0], &child_error, sizeof child_error);
  } while (count < 0 && errno == EINTR);
  ::close(report[0]);
  if (count > 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    errno = count == sizeof child_error ? child_error : ECHILD;
    return std::nullopt;
  }
  return pid;
}

// Waits until the child has ended and is reaped; its exit status. A wake-up of
// the process descriptor that waitpid does not confirm yet is waited out. A
// cancelled wait throws and leaves the child as it is.
asio::awaitable<int> reap(Child& child) {
  if (auto status = child.poll()) co_return *status;
  auto executor = co_await asio::this_coro::executor;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0));
  if (pidfd >= 0) {
    asio::posix::stream_descriptor exit_signal(executor, pidfd);
    auto settle = std::chrono::milliseconds(1);
    while (true) {
      co_await exit_signal.async_wait(asio::posix::stream_descriptor::wait_read,
                                      asio::use_awaitable);
      if (auto status = child.poll()) co_return *status;
      asio::steady_timer pause(executor, settle);
      co_await pause.async_wait(asio::use_awaitable);
      settle = std::min(settle * 2, std::chrono::milliseconds(20));
    }
  }
  // Kernels without process descriptors: look every 20 ms.
  asio::steady_timer tick(executor);
  while (true) {
    if (auto status = child.poll()) co_return *status;
    tick.expires_after(std::chrono::milliseconds(20));
    co_await tick.async_wait(asio::use_awaitable);
  }
}

}  // namespace

asio::awaitable<Result> run(std::filesystem::path program, std::vector<std::string> arguments,
                            std::chrono::steady_clock::duration timeout, std::vector<int> passed) {
  using namespace asio::experimental::awaitable_operators;
  auto started = spawn(program, arguments, passed);
  if (!started) co_return Result{Result::Outcome::kNotStarted, -1};
  Child child(*started);

  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor, timeout);
  const auto timed_out = [&deadline] {
    return std::chrono::steady_clock::now() >= deadline.expiry();
  };
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0));
  if (pidfd >= 0) {
    // The process descriptor becomes readable when the child exits. A wake-up
    // that waitpid does not confirm yet is waited out, never taken for a
    // cancellation: only the deadline or a real cancellation ends the wait early.
    asio::posix::stream_descriptor exit_signal(executor, pidfd);
    auto settle = std::chrono::milliseconds(1);
    while (true) {
      co_await (exit_signal.async_wait(asio::posix::stream_descriptor::wait_read, use_tuple) ||
                deadline.async_wait(use_tuple));
      if (auto status = child.poll()) co_return Result{Result::Outcome::kExited, *status};
      // Asked to stop: the client hung up, or shutdown cancelled the task.
      const auto cancellation = co_await asio::this_coro::cancellation_state;
      if (timed_out() || cancellation.cancelled() != asio::cancellation_type::none) break;
      asio::steady_timer pause(executor, settle);
      co_await pause.async_wait(use_tuple);
      settle = std::min(settle * 2, std::chrono::milliseconds(20));
    }
  } else {
    // Kernels without process descriptors: look every 20 ms.
    asio::steady_timer tick(executor);
    while (!timed_out()) {
      if (auto status = child.poll()) co_return Result{Result::Outcome::kExited, *status};
      tick.expires_after(std::chrono::milliseconds(20));
      auto [error] = co_await tick.async_wait(use_tuple);
      if (error) break;
    }
  }
  if (auto status = child.poll()) co_return Result{Result::Outcome::kExited, *status};
  child.kill();
  if (timed_out()) co_return Result{Result::Outcome::kTimedOut, -1};
  throw std::system_error(std::make_error_code(std::errc::operation_canceled),
                          "the wait for a child process was cancelled");
}

}  // namespace core::process

namespace core::process {

struct OutputPipe::State {
  State(pid_t pid, asio::posix::stream_descriptor pipe) : child(pid), output(std::move(pipe)) {}
  Child child;
  asio::posix::stream_descriptor output;
};

OutputPipe::OutputPipe(std::unique_ptr<State> state) : state_(std::move(state)) {}

OutputPipe::~OutputPipe() = default;

std::unique_ptr<OutputPipe> OutputPipe::start(const asio::any_io_executor& executor,
                                              const std::filesystem::path& program,
                                              const std::vector<std::string>& arguments,
                                              const std::vector<int>& passed, Stream stream) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return nullptr;
  const auto started = spawn(program, arguments, passed, ends[1], stream == Stream::kError ? 2 : 1);
  const int reason = errno;
  ::close(ends[1]);
  if (!started) {
    ::close(ends[0]);
    errno = reason;
    return nullptr;
  }
  asio::posix::stream_descriptor output(executor, ends[0]);
  return std::unique_ptr<OutputPipe>(
      new OutputPipe(std::make_unique<State>(*started, std::move(output))));
}

asio::awaitable<std::size_t> OutputPipe::read_some(asio::mutable_buffer buffer) {
  auto [error, count] = co_await state_->output.async_read_some(buffer, use_tuple);
  if (error == asio::error::eof) co_return 0;
  if (error) throw boost::system::system_error(error, "reading a child's output");
  co_return count;
}

asio::posix::stream_descriptor& OutputPipe::output() {
  return state_->output;
}

std::optional<int> OutputPipe::poll() {
  return state_->child.poll();
}

asio::awaitable<int> OutputPipe::wait() {
  const int status = co_await reap(state_->child);
  co_return status;
}

asio::awaitable<int> OutputPipe::stop() {
  state_->child.signal_kill();
  const int status = co_await reap(state_->child);
  co_return status;
}

}  // namespace core::process

namespace core::process {

struct Background::State {
  explicit State(pid_t pid) : child(pid) {}
  Child child;
};

Background::Background(std::unique_ptr<State> state) : state_(std::move(state)) {}

Background::~Background() = default;

std::unique_ptr<Background> Background::start(
    const std::filesystem::path& program, const std::vector<std::string>& arguments,
    const std::vector<std::pair<std::string, std::string>>& environment) {
  const auto started = spawn(program, arguments, {}, -1, 1, Surroundings{true, &environment});
  if (!started) return nullptr;
  return std::unique_ptr<Background>(new Background(std::make_unique<State>(*started)));
}

std::optional<int> Background::poll() {
  return state_->child.poll();
}

asio::awaitable<int> Background::stop() {
  state_->child.signal_kill();
  const int status = co_await reap(state_->child);
  co_return status;
}

}  // namespace core::process
