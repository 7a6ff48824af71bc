// Byte ranges of open files and their bodies: the range rules, the slices the
// server sends with sendfile, and whole exchanges over loopback.
#include "core/http/file_body.hpp"

#include <fcntl.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/http/server.hpp"
#include "support/ranges.hpp"
#include "support/run.hpp"
#include "support/server.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using core::http::FileSlice;

core::FileDescriptor open_file(const fs::path& path) {
  return core::FileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

// A missing header gives "", so tests can expect its absence with the same comparison; a header
// present but empty looks the same.
std::string header(const core::http::Response& response, boost::beast::http::field name) {
  auto found = response.headers.find(name);
  return found == response.headers.end() ? "" : std::string(found->value());
}

// Calls file_response directly, without a server. content_ holds the same bytes as the file, so an
// expected body is a substr of it.
class FileAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    content_ = test::patterned(test::kRangeFileSize);
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before it is opened for reading.
    std::ofstream(dir_.path() / "file.bin", std::ios::binary) << content_;
  }
  core::http::Response answer(std::optional<std::string_view> range) {
    return core::http::file_response(open_file(dir_.path() / "file.bin"), content_.size(), range,
                                     "audio/mpeg");
  }
  test::TempDir dir_;
  std::string content_;
};

TEST_F(FileAnswers, RangesStatusesAndBodies) {
  for (const auto& test : test::range_cases()) {
    // A null range stands for a request without the header. It has to become nullopt, because a
    // string_view must not be built from a null pointer.
    SCOPED_TRACE(test.range ? test.range : "no range");
    core::http::Response response =
        answer(test.range ? std::optional<std::string_view>(test.range) : std::nullopt);
    EXPECT_EQ(response.status, test.status);
    EXPECT_EQ(header(response, boost::beast::http::field::content_range), test.content_range);
    EXPECT_EQ(header(response, boost::beast::http::field::accept_ranges), "bytes");
    // A refused range has no body and no type, only the Content-Range checked above, so the body
    // checks are skipped.
    if (test.status == 416) {
      EXPECT_FALSE(response.stream);
      EXPECT_EQ(header(response, boost::beast::http::field::content_type), "");
      continue;
    }
    EXPECT_EQ(header(response, boost::beast::http::field::content_type), "audio/mpeg");
    ASSERT_TRUE(response.stream);
    EXPECT_EQ(response.stream_length, test.length);
    // The stream is passed as a parameter, which the coroutine's frame keeps alive across each
    // await; a capture would live in the lambda object instead.
    auto read_all =
        [](std::shared_ptr<core::http::BodySource> body) -> asio::awaitable<std::string> {
      std::string all;
      while (auto chunk = co_await body->next()) all += *chunk;
      co_return all;
    };
    EXPECT_EQ(test::run_task(read_all(response.stream)), content_.substr(test.first, test.length));
  }
}

TEST_F(FileAnswers, AnEmptyFileHasNoSatisfiableRange) {
  std::ofstream(dir_.path() / "empty.bin", std::ios::binary).flush();
  auto whole =
      core::http::file_response(open_file(dir_.path() / "empty.bin"), 0, std::nullopt, "x/y");
  EXPECT_EQ(whole.status, 200u);
  EXPECT_EQ(whole.stream_length, 0u);
  auto suffix =
      core::http::file_response(open_file(dir_.path() / "empty.bin"), 0, "bytes=-1", "x/y");
  EXPECT_EQ(suffix.status, 416u);
  EXPECT_EQ(header(suffix, boost::beast::http::field::content_range), "bytes */0");
}

TEST(FileBody, SlicesCoverTheRangeInBoundedSteps) {
  // /dev/null holds no bytes, yet full slices are expected: their offsets and lengths come from
  // the range given, not from reading the file.
  auto file = std::make_shared<core::FileDescriptor>(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // 2 MiB and 10 bytes need at least three slices of at most 1 MiB, for example 1 MiB, 1 MiB and
  // 10 bytes.
  core::http::FileBody body(file, 5, 2 * 1024 * 1024 + 10);
  // The coroutine reaches body through this lambda's capture, so the lambda is a named object that
  // outlives the run_task call below.
  auto slices = [&body]() -> asio::awaitable<std::vector<FileSlice>> {
    std::vector<FileSlice> all;
    while (auto chunk = co_await body.next_chunk()) all.push_back(std::get<FileSlice>(*chunk));
    co_return all;
  };
  const std::vector<FileSlice> sent = test::run_task(slices());
  ASSERT_EQ(sent.size(), 3u);
  std::uint64_t offset = 5;
  // Each slice must start where the one before ended, so the range has no gap or overlap. The last
  // ends at 5 + 2097162 = 2097167.
  for (const auto& slice : sent) {
    EXPECT_EQ(slice.descriptor, file->get());
    EXPECT_EQ(slice.offset, offset);
    EXPECT_LE(slice.length, 1024u * 1024u);
    offset += slice.length;
  }
  EXPECT_EQ(offset, 5u + 2 * 1024 * 1024 + 10);
}

// Chunks held in memory, each at hand without awaiting.
class MemoryChunks : public core::http::ChunkSource {
 public:
  explicit MemoryChunks(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
  // Both this and next_chunk() draw from ready_chunk() and share next_, so mixed calls still hand
  // out each chunk once and in order.
  asio::awaitable<std::optional<std::string>> next() override {
    std::optional<core::http::BodyChunk> chunk;
    ready_chunk(chunk);
    if (!chunk) co_return std::nullopt;
    co_return std::get<std::string>(std::move(*chunk));
  }
  asio::awaitable<std::optional<core::http::BodyChunk>> next_chunk() override {
    std::optional<core::http::BodyChunk> chunk;
    ready_chunk(chunk);
    co_return chunk;
  }
  // True means the answer is known without awaiting, also at the end. The end is shown by leaving
  // chunk untouched, so the caller has to pass it in empty.
  bool ready_chunk(std::optional<core::http::BodyChunk>& chunk) override {
    // The string is moved out, so a source can be read through only once.
    if (next_ < chunks_.size()) chunk = std::move(chunks_[next_++]);
    return true;
  }

 private:
  std::vector<std::string> chunks_;
  std::size_t next_ = 0;
};

// The real server on loopback sends file bodies with sendfile: large ranges
// that fill the socket buffer, chunked file bodies, and a file that shrank.
class SentFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    content_ = test::patterned(6 * 1024 * 1024 + 123);
    std::ofstream(dir_.path() / "big.bin", std::ios::binary) << content_;
    port_ = test::free_port();
    server_ = std::make_unique<core::http::Server>(
        [this](core::http::Request& request) { return serve(request); });
    acceptor_.emplace(core::http::bind_listener(io_.get_executor(),
                                                {asio::ip::make_address("127.0.0.1"), port_}));
    // Spawned before the thread starts: run() returns at once when the context has no work, and
    // nothing would be served.
    asio::co_spawn(io_, server_->serve(std::move(*acceptor_)), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    // The accept loop keeps run() busy, so the server has to stop before the join can return.
    // After the join no other thread uses the members, and they can be destroyed.
    server_->stop();
    thread_.join();
  }

  // Runs on the server's thread. It reads content_ without a lock, which holds as long as tests do
  // not change it after SetUp.
  asio::awaitable<core::http::Response> serve(core::http::Request& request) {
    if (request.path.starts_with("/memory")) {
      // Bytes in memory through the chunk interface (as the response guard passes
      // a JSON body on), in two chunks; /memory-long announces fewer bytes than
      // its first chunk holds.
      core::http::Response response;
      response.stream = std::make_shared<MemoryChunks>(
          std::vector<std::string>{content_.substr(0, 70000), content_.substr(70000, 5)});
      // 70005 is both chunks together; 100 is less than the first chunk's 70000.
      response.stream_length = request.path == "/memory-long" ? 100 : 70005;
      co_return response;
    }
    core::http::Response response = core::http::file_response(
        open_file(dir_.path() / "big.bin"), content_.size(), request.header("range"), "x/y");
    // Without a known length the body goes out with chunked transfer encoding, while the range and
    // its 206 stay.
    if (request.path == "/chunked") response.stream_length.reset();
    if (request.path == "/shrunk") {
      // Announces more than the file holds: the body ends early.
      response = core::http::file_response(open_file(dir_.path() / "big.bin"),
                                           content_.size() + 4096, std::nullopt, "x/y");
    }
    co_return response;
  }

  test::TempDir dir_;
  std::string content_;
  std::uint16_t port_ = 0;
  // Declared before the acceptor and the server, so it is destroyed after them; the acceptor is
  // bound to its executor.
  asio::io_context io_;
  std::optional<asio::ip::tcp::acceptor> acceptor_;
  std::unique_ptr<core::http::Server> server_;
  std::thread thread_;
};

TEST_F(SentFiles, WholeRangedAndChunkedBodiesArriveIntact) {
  const auto whole = test::http(port_, "GET", "/");
  EXPECT_EQ(whole.status, 200u);
  EXPECT_EQ(whole.body.size(), content_.size());
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of content.
  EXPECT_TRUE(whole.body == content_);

  // Both ends of a range are inclusive: 3999999 - 1000000 + 1 = 3000000 bytes.
  const auto ranged = test::http(port_, "GET", "/", {{"Range", "bytes=1000000-3999999"}});
  EXPECT_EQ(ranged.status, 206u);
  EXPECT_EQ(ranged.header("content-range"),
            "bytes 1000000-3999999/" + std::to_string(content_.size()));
  EXPECT_TRUE(ranged.body == content_.substr(1000000, 3000000));

  // A suffix range: the last 1500000 bytes of the file.
  const auto chunked = test::http(port_, "GET", "/chunked", {{"Range", "bytes=-1500000"}});
  EXPECT_EQ(chunked.status, 206u);
  EXPECT_EQ(chunked.header("transfer-encoding"), "chunked");
  EXPECT_TRUE(chunked.body == content_.substr(content_.size() - 1500000));

  // HEAD answers with the headers of the two-byte range but sends no body.
  const auto head = test::http(port_, "HEAD", "/", {{"Range", "bytes=0-1"}});
  EXPECT_EQ(head.status, 206u);
  EXPECT_EQ(head.header("content-length"), "2");
  EXPECT_EQ(head.body, "");
}

// A body in memory leaves with its headers in one write; the connection goes on
// to the next request. A first chunk longer than announced is never sent: the
// connection closes after the headers.
TEST_F(SentFiles, ABodyInMemoryFollowsItsHeadersAndNeverPassesItsLength) {
  // Both requests go out together on one connection. The second asks for the close, which ends the
  // exchange.
  const std::string reply =
      test::raw_exchange(port_,
                         "GET /memory HTTP/1.1\r\nHost: x\r\n\r\n"
                         "GET /memory HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                         std::chrono::seconds(20));
  const auto first = reply.find("\r\n\r\n");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(reply.find("Content-Length: 70005"), std::string::npos);
  EXPECT_EQ(reply.substr(first + 4, 70005), content_.substr(0, 70005));
  // The second answer must start right after the 70005 announced bytes; one byte more or less in
  // the first body would break the check on its status line.
  const std::string second = reply.substr(first + 4 + 70005);
  ASSERT_TRUE(second.starts_with("HTTP/1.1 200 OK\r\n")) << second.substr(0, 80);
  const auto second_end = second.find("\r\n\r\n");
  ASSERT_NE(second_end, std::string::npos);
  EXPECT_EQ(second.substr(second_end + 4), content_.substr(0, 70005));

  const std::string cut = test::raw_exchange(port_, "GET /memory-long HTTP/1.1\r\nHost: x\r\n\r\n",
                                             std::chrono::seconds(20));
  const auto cut_end = cut.find("\r\n\r\n");
  ASSERT_NE(cut_end, std::string::npos);
  EXPECT_NE(cut.find("Content-Length: 100"), std::string::npos);
  // Nothing follows the blank line: not even the 100 bytes that would have fitted are sent.
  EXPECT_EQ(cut.size(), cut_end + 4);
}

TEST_F(SentFiles, AFileThatShrankCutsTheAnswerShort) {
  const std::string reply = test::raw_exchange(port_, "GET /shrunk HTTP/1.1\r\nHost: x\r\n\r\n",
                                               std::chrono::seconds(20));
  const auto end_of_header = reply.find("\r\n\r\n");
  ASSERT_NE(end_of_header, std::string::npos);
  // The headers announce 6295675 bytes, 4096 more than the 6291579 in the file.
  EXPECT_NE(reply.find("Content-Length: " + std::to_string(content_.size() + 4096)),
            std::string::npos);
  // The connection closes after the bytes the file had, never padding them.
  EXPECT_EQ(reply.size() - end_of_header - 4, content_.size());
}

}  // namespace
