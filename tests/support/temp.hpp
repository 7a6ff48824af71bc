#pragma once
// The one temporary directory of the tests: a home, a state directory or a
// library made for one test and removed with everything in it afterwards.
#include <filesystem>
#include <string>

namespace test {

class TempDir {
 public:
  TempDir();
  // Gives back the search permission a test took from a folder inside, then
  // removes everything.
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // Canonical, so that tests can compare it with the paths the server stores.
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace test
