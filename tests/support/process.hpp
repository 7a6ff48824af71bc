#pragma once
// Runs the real executable (or another program) as a child process with standard input from
// /dev/null, chosen environment changes and working directory, and collects
// what it writes.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace processes {

struct Launch {
  std::vector<std::string> args;  // after the program path
  // Entries replace variables of this process's environment; an empty optional
  // removes the variable.
  std::map<std::string, std::optional<std::string>> environment;
  std::filesystem::path directory;  // working directory; empty: this process's
  // Another program to run, looked up in PATH when it has no slash; empty: the
  // server executable.
  std::string program;
  // Standard input from a pipe the test writes through Child::write_input,
  // instead of /dev/null.
  bool input = false;
};

struct Outcome {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

class Child {
 public:
  explicit Child(const Launch& launch);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads until standard output holds `text`; false when the child closed its
  // output or the deadline passed first.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds deadline);
  void signal(int number);
  // Reads both streams to their end and reaps the child; kills it when the
  // deadline passes first.
  Outcome finish(std::chrono::milliseconds deadline);
  const std::string& out() const { return out_; }
  // Writes to the child's standard input (Launch::input); false when the child
  // no longer reads it. close_input() ends it.
  bool write_input(std::string_view bytes);
  // The next whole line of standard output after the last one returned, without
  // its line feed; nothing when the output ended or the deadline passed first.
  std::optional<std::string> next_line(std::chrono::milliseconds deadline);
  void close_input();

 private:
  // One poll round over the open pipes; false once both are closed.
  bool pump(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int out_pipe_ = -1;
  int err_pipe_ = -1;
  int in_pipe_ = -1;
  std::size_t lines_read_ = 0;  // bytes of out_ that next_line() returned
  std::string out_;
  std::string err_;
};

// Starts the program of `launch` with standard input from `in_fd` (/dev/null
// when it is -1), standard output and error on the given descriptors, default
// signal handling and the launch's environment changes; the child's id. Every
// test child starts here.
pid_t spawn(const Launch& launch, int out_fd, int err_fd, int in_fd = -1);

// Runs the executable to completion.
Outcome run(const Launch& launch);
// Runs several at once, each to completion; the outcomes in the same order.
std::vector<Outcome> run_all(const std::vector<Launch>& launches);

// The path of the built executable.
std::filesystem::path binary();
// The top of the source tree, for test scripts kept beside the tests.
std::filesystem::path source_dir();

// Writes an executable shell script: "#!/bin/sh", the body, a line feed.
void write_script(const std::filesystem::path& target, const std::string& body);
// A copy of the executables (`vorlin` and the server it starts) in `folder`, beside the given fake
// tools (name -> shell script body), where the server looks for its tools first.
std::filesystem::path binary_beside(const std::filesystem::path& folder,
                                    const std::map<std::string, std::string>& tools);

// Whole-file helpers.
std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, const std::string& text);
// The permission bits of a file or directory.
unsigned mode_of(const std::filesystem::path& path);

}  // namespace processes
