#include "core/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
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
    if (result != pid_) return std::nullopt;
    pid_ = -1;
    ended_ = decode_status(status);
    return ended_;
  }

  // Sends SIGKILL and leaves the reaping to poll.
  void signal_kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }

  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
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

class SpawnActions {
 public:
  SpawnActions() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attributes_);
  }
  ~SpawnActions() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attributes_);
  }
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

// Starts the child; nothing when it could not be started, with errno telling why.
// With `piped` set, that descriptor becomes the child's standard output (or its
// standard error, when `target` is 2) instead of the null device.
std::optional<pid_t> spawn(const std::filesystem::path& program,
                           const std::vector<std::string>& arguments,
                           const std::vector<int>& passed, int piped = -1, int target = 1) {
  SpawnActions spawn;
  ::posix_spawn_file_actions_addopen(&spawn.actions_, 0, "/dev/null", O_RDONLY, 0);
  for (const int stream : {1, 2}) {
    if (piped >= 0 && stream == target) {
      ::posix_spawn_file_actions_adddup2(&spawn.actions_, piped, stream);
    } else {
      ::posix_spawn_file_actions_addopen(&spawn.actions_, stream, "/dev/null", O_WRONLY, 0);
    }
  }
  // A passed descriptor is first parked above every target number, so that
  // moving one into place never overwrites another that is still to be moved.
  const int parking = 3 + static_cast<int>(passed.size()) + 64;
  for (std::size_t i = 0; i < passed.size(); ++i) {
    ::posix_spawn_file_actions_adddup2(&spawn.actions_, passed[i], parking + static_cast<int>(i));
  }
  for (std::size_t i = 0; i < passed.size(); ++i) {
    ::posix_spawn_file_actions_adddup2(&spawn.actions_, parking + static_cast<int>(i),
                                       3 + static_cast<int>(i));
  }
  // Descriptors opened elsewhere without close-on-exec must not leak either.
  ::posix_spawn_file_actions_addclosefrom_np(&spawn.actions_, 3 + static_cast<int>(passed.size()));
  // The server's own signal dispositions and mask are not the child's business.
  sigset_t all;
  sigset_t none;
  ::sigfillset(&all);
  ::sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&spawn.attributes_, &all);
  ::posix_spawnattr_setsigmask(&spawn.attributes_, &none);
  ::posix_spawnattr_setflags(&spawn.attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, program.c_str(), &spawn.actions_, &spawn.attributes_,
                                  argv.data(), environ);
  if (error != 0) {
    errno = error;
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
