#include "core/recent.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "support/temp.hpp"

namespace {

// Every pair below is 10 bytes: a 1-byte key and a 9-byte value.
std::string value(char letter) {
  return std::string(9, letter);
}

TEST(RecentBytes, KeepsWithinTheBoundDroppingTheLeastRecentlyUsed) {
  core::RecentBytes recent(30);
  recent.keep("a", value('a'));
  recent.keep("b", value('b'));
  recent.keep("c", value('c'));
  EXPECT_EQ(recent.bytes(), 30u);

  // Finding "a" makes it the most recent, so "b" is the one that goes.
  EXPECT_EQ(recent.find("a"), value('a'));
  recent.keep("d", value('d'));
  EXPECT_EQ(recent.bytes(), 30u);
  EXPECT_FALSE(recent.find("b"));
  EXPECT_EQ(recent.find("a"), value('a'));
  EXPECT_EQ(recent.find("c"), value('c'));
  EXPECT_EQ(recent.find("d"), value('d'));

  // A larger value makes room for itself; replacing a key counts it once.
  recent.keep("e", std::string(19, 'e'));
  EXPECT_EQ(recent.bytes(), 30u);
  EXPECT_FALSE(recent.find("a"));
  EXPECT_FALSE(recent.find("c"));
  recent.keep("e", value('E'));
  EXPECT_EQ(recent.find("e"), value('E'));
  EXPECT_EQ(recent.bytes(), 20u);
}

TEST(RecentBytes, APairLargerThanTheBoundIsNotKeptAndDropsItsOldValue) {
  core::RecentBytes recent(30);
  recent.keep("a", value('a'));
  recent.keep("b", value('b'));
  recent.keep("a", std::string(30, 'x'));
  EXPECT_FALSE(recent.find("a"));
  EXPECT_EQ(recent.find("b"), value('b'));
  EXPECT_EQ(recent.bytes(), 10u);
}

std::shared_ptr<const core::RecentFiles::File> opened(const std::filesystem::path& path) {
  auto file = std::make_shared<core::RecentFiles::File>();
  file->file.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  file->path = path;
  file->folder = path.parent_path();
  file->size = 5;
  file->modified = 7;
  return file;
}

ino_t inode(int descriptor) {
  struct stat status {};
  return ::fstat(descriptor, &status) == 0 ? status.st_ino : 0;
}

TEST(RecentFiles, AHitSharesTheKeptFileUnderTheSameStampOnly) {
  test::TempDir temp;
  const auto path = temp.path() / "a";
  std::ofstream(path) << "hello";
  core::RecentFiles recent(4, std::chrono::hours(1));
  recent.keep("a", 1, opened(path), core::RecentFiles::Clock::now());
  // The path is gone from disk; the kept descriptor still names the checked file.
  std::filesystem::remove(path);

  auto first = recent.find("a", 1);
  ASSERT_TRUE(first);
  auto second = recent.find("a", 1);
  ASSERT_TRUE(second);
  // No descriptor is made per hit: both share the kept one.
  EXPECT_EQ(first->file.get(), second->file.get());
  const ino_t kept_inode = inode(first->file.get());
  EXPECT_NE(kept_inode, 0u);
  EXPECT_EQ(first->path, path);
  EXPECT_EQ(first->folder, temp.path());
  EXPECT_EQ(first->size, 5u);
  EXPECT_EQ(first->modified, 7);
  first.reset();  // letting one hand-out go leaves the others and the entry usable

  // Another stamp (a write since the check) drops the entry for good, while a
  // hand-out still being sent from keeps its descriptor open.
  EXPECT_FALSE(recent.find("a", 2));
  EXPECT_FALSE(recent.find("a", 1));
  EXPECT_EQ(recent.size(), 0u);
  EXPECT_FALSE(recent.find("missing", 1));
  char text[5] = {};
  EXPECT_EQ(::pread(second->file.get(), text, 5, 0), 5);
  EXPECT_EQ(std::string(text, 5), "hello");
  EXPECT_EQ(inode(second->file.get()), kept_inode);
}

TEST(RecentFiles, EntriesExpireAndTheOldestGoesFirst) {
  test::TempDir temp;
  const auto path = temp.path() / "a";
  std::ofstream(path) << "";
  const auto now = core::RecentFiles::Clock::now();
  core::RecentFiles recent(2, std::chrono::seconds(1));
  recent.keep("old", 1, opened(path), now - std::chrono::seconds(2));
  EXPECT_FALSE(recent.find("old", 1));

  recent.keep("a", 1, opened(path), now);
  recent.keep("b", 1, opened(path), now);
  EXPECT_TRUE(recent.find("a", 1));  // finding changes no order
  recent.keep("c", 1, opened(path), now);
  EXPECT_EQ(recent.size(), 2u);
  EXPECT_FALSE(recent.find("a", 1));
  EXPECT_TRUE(recent.find("b", 1));
  EXPECT_TRUE(recent.find("c", 1));

  // Keeping under a key again replaces the entry; a file without a descriptor is not kept.
  recent.keep("b", 3, opened(path), now);
  EXPECT_EQ(recent.size(), 2u);
  EXPECT_TRUE(recent.find("b", 3));
  recent.keep("d", 1, std::make_shared<const core::RecentFiles::File>(), now);
  EXPECT_FALSE(recent.find("d", 1));
}

}  // namespace
