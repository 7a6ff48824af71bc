// HTTP/2 by prior knowledge on a loopback listener of the test's own: requests
// through curl and through a small client of ours, streamed bodies under flow
// control, resets that cancel handlers, and hostile input.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/http/extract.hpp"
#include "core/http/file_body.hpp"
#include "core/http/http2.hpp"
#include "core/runtime.hpp"
#include "support/h2client.hpp"
#include "support/process.hpp"
#include "support/temp.hpp"

namespace {

namespace asio = boost::asio;
namespace http = core::http;
using asio::ip::tcp;
using namespace std::chrono_literals;
// Each test talks to a Listener, which reads the connection preface itself and then hands the
// socket, wrapped in PlainStream, to http::serve_http2 with answer() as the handler. answer()
// chooses a behaviour by path and records its progress in the listener's Seen, whose atomics the
// test thread reads while handlers run on the listener's two threads. The fixture writes a 4 MiB
// file that the file and streaming paths serve, and tests compare what arrives with the copy in
// memory. Counters in Seen add up over a test unless it resets them.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The connection as the server's loop lends it: a plain socket.
class PlainStream : public http::Http2Stream {
 public:
  // Only references are kept, so the socket and the flag must outlive the stream; serve() holds
  // the socket in its own frame for that long.
  PlainStream(tcp::socket& socket, const std::atomic<bool>& stopping)
      : socket_(socket), stopping_(stopping) {}
  asio::awaitable<std::size_t> read_some(asio::mutable_buffer buffer) override {
    auto [error, count] = co_await socket_.async_read_some(buffer, use_tuple);
    // Asio reports the peer's end of stream as an error as well, so a closed connection and a
    // failed read both come out as 0 bytes.
    co_return error ? 0 : count;
  }
  asio::awaitable<bool> write(asio::const_buffer bytes) override {
    // async_write completes only when the whole buffer has gone out or an error occurred, so true
    // means that every byte was written.
    auto [error, count] = co_await asio::async_write(socket_, bytes, use_tuple);
    co_return !error;
  }
  bool stopping() const override { return stopping_; }

 private:
  tcp::socket& socket_;
  const std::atomic<bool>& stopping_;
};

// What the handlers saw, read by the test thread.
struct Seen {
  std::atomic<int> started{0};
  std::atomic<int> cancelled{0};
  // Counts arrivals at /together and is never lowered, so a handler that wakes late still sees the
  // full number.
  std::atomic<int> together{0};
  // Bytes the body sources have handed out, which may run ahead of what the client has received.
  std::atomic<std::uint64_t> pulled{0};
};

// The most that each of the two sources hands out per call. The flow-control test allows the
// server this much lead over the client's window.
constexpr std::uint64_t kSliceStep = 256 * 1024;
constexpr std::size_t kStringStep = 16 * 1024;

// A file body in slices that counts how far it was pulled.
class CountingSlices : public http::ChunkSource {
 public:
  CountingSlices(core::FileDescriptor file, std::uint64_t size, Seen& seen)
      : file_(std::move(file)), size_(size), seen_(seen) {}
  asio::awaitable<std::optional<http::BodyChunk>> next_chunk() override {
    if (offset_ >= size_) co_return std::nullopt;
    // The slice carries just the descriptor's number, so this source, which owns the descriptor,
    // must live until the slice has been sent. The 4 MiB file gives 16 slices of 256 KiB; min()
    // would shorten the last one of a file that is no multiple of the step.
    const http::FileSlice slice{file_.get(), offset_, std::min(kSliceStep, size_ - offset_)};
    offset_ += slice.length;
    seen_.pulled += slice.length;
    co_return http::BodyChunk(slice);
  }
  asio::awaitable<std::optional<std::string>> next() override {
    // Makes a server that reads this body as strings fail visibly instead of passing the test by
    // the wrong route.
    throw std::logic_error("read in slices only");
  }

 private:
  core::FileDescriptor file_;
  std::uint64_t size_;
  std::uint64_t offset_ = 0;
  Seen& seen_;
};

// The same file as bytes in memory, without a length announced.
class CountingStrings : public http::BodySource {
 public:
  CountingStrings(core::FileDescriptor file, Seen& seen) : file_(std::move(file)), seen_(seen) {}
  asio::awaitable<std::optional<std::string>> next() override {
    std::string bytes(kStringStep, '\0');
    const ssize_t count = ::pread(file_.get(), bytes.data(), bytes.size(), offset_);
    // At the end of the file pread returns 0, which ends the body; a read error ends it in the
    // same way. For 4 MiB that is the 257th call, after 256 strings of 16 KiB.
    if (count <= 0) co_return std::nullopt;
    bytes.resize(static_cast<std::size_t>(count));
    offset_ += count;
    seen_.pulled += bytes.size();
    co_return bytes;
  }

 private:
  core::FileDescriptor file_;
  off_t offset_ = 0;
  Seen& seen_;
};

// The handlers of the test service, by path.
asio::awaitable<http::Response> answer(Seen& seen, const std::filesystem::path& file,
                                       http::Request& request) {
  if (request.path == "/hello") {
    // Absent parts are written as "-", so the body always has six fields and a test can spell out
    // the exact text it expects.
    const auto host = request.header("host").value_or("-");
    const auto cookie = request.header("cookie").value_or("-");
    auto response = http::text(request.method_text + " " + request.target + " " +
                                   request.query.value_or("-") + " " + std::string(host) + " " +
                                   std::string(cookie) + " " + request.peer.address().to_string(),
                               200);
    response.headers.set("X-Test", "yes");
    // These two belong to an HTTP/1 connection and are set so that a test can see them left out of
    // the HTTP/2 response.
    response.headers.set("Connection", "close");
    response.headers.set("Keep-Alive", "timeout=5");
    co_return response;
  }
  if (request.path == "/echo") {
    if (request.body_too_large) co_return http::text("too large", 413);
    co_return http::text(request.body, 200);
  }
  if (request.path == "/together") {
    // Answers only once eight requests wait here at the same time.
    ++seen.together;
    // Waiting in a coroutine frees the thread, so eight requests can be here at once on two
    // threads. After 500 rounds of 10 ms, about 5 s, the handler gives up and answers "alone".
    for (int i = 0; i < 500 && seen.together < 8; ++i) co_await core::sleep_for(10ms);
    co_return http::text(seen.together >= 8 ? "together" : "alone", 200);
  }
  if (request.path == "/hang") {
    ++seen.started;
    try {
      // A cancelled request makes this wait throw. The handler counts that and rethrows, so the
      // coroutine ends there and does not go on to build a 204.
      co_await core::sleep_for(60s);
    } catch (...) {
      ++seen.cancelled;
      throw;
    }
    co_return http::empty(204);
  }
  if (request.path == "/slow") {
    co_await core::sleep_for(300ms);
    co_return http::text("slow", 200);
  }
  // Opened before the remaining paths are told apart; for an unknown path the owner closes it
  // again on return. O_CLOEXEC keeps it out of the curl processes that the tests start.
  core::FileDescriptor opened(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  const auto size = std::filesystem::file_size(file);
  if (request.path == "/slices") {
    http::Response response;
    response.stream = std::make_shared<CountingSlices>(std::move(opened), size, seen);
    // Announces the length, which reaches the client as content-length. /strings leaves it unset,
    // and its client must see no such field.
    response.stream_length = size;
    co_return response;
  }
  if (request.path == "/strings") {
    http::Response response;
    response.stream = std::make_shared<CountingStrings>(std::move(opened), seen);
    co_return response;
  }
  if (request.path == "/file") {
    co_return http::file_response(std::move(opened), size, request.header("range"),
                                  "application/octet-stream");
  }
  co_return http::text("Not found", 404);
}

// A listener of the test's own that serves every connection as HTTP/2 on a
// strand of a two-thread context, as the server's connection loop does.
class Listener {
 public:
  explicit Listener(const std::filesystem::path& file)
      : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), file_(file) {
    // The accept loop is queued before the threads start, since run() returns at once when it
    // finds no work.
    asio::co_spawn(io_, accept(), [](std::exception_ptr) {});
    for (auto& thread : threads_) thread = std::thread([this] { io_.run(); });
  }
  // Closing the acceptor fails the pending accept and so ends the accept loop. Open connections
  // then get up to 5 s to finish before stop() makes run() return, without which join() could wait
  // for ever on a stuck connection. The threads are joined before the members they use are
  // destroyed.
  ~Listener() {
    asio::post(io_, [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
    });
    for (int i = 0; i < 500 && open_ > 0; ++i) std::this_thread::sleep_for(10ms);
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  Seen& seen() { return seen_; }
  int open() const { return open_; }
  void stop() { stopping_ = true; }
  // Waits until no connection is open any more.
  bool drained() const {
    for (int i = 0; i < 500 && open_ > 0; ++i) std::this_thread::sleep_for(10ms);
    return open_ == 0;
  }

 private:
  asio::awaitable<void> accept() {
    while (true) {
      // Every connection gets its own strand, so its handlers never run at the same time although
      // two threads serve the context.
      tcp::socket socket(asio::make_strand(io_));
      auto [error] = co_await acceptor_.async_accept(socket, use_tuple);
      if (error) co_return;
      // Raised before the coroutine is spawned, so that the completion handler cannot lower it
      // first. That handler runs after an exception too, which keeps the count right.
      ++open_;
      // Fetched in a statement of its own because the order of evaluating arguments is
      // unspecified: within the call, the socket might already have been moved from.
      auto executor = socket.get_executor();
      asio::co_spawn(executor, serve(std::move(socket)), [this](std::exception_ptr) { --open_; });
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    std::string received(http::kHttp2Preface.size(), '\0');
    auto [error, count] = co_await asio::async_read(socket, asio::buffer(received), use_tuple);
    // A connection that ends early or opens with other bytes is dropped without an answer; the
    // socket closes with this frame.
    if (error || received != http::kHttp2Preface) co_return;
    PlainStream stream(socket, stopping_);
    boost::system::error_code ignored;
    // The overload with an error code does not throw if the client has already gone.
    const auto peer = socket.remote_endpoint(ignored);
    // The preface was consumed from the socket above, so it is passed on for the server to start
    // from.
    co_await http::serve_http2(
        stream, std::move(received),
        [this](http::Request& request) { return answer(seen_, file_, request); }, peer);
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::filesystem::path file_;
  Seen seen_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> open_{0};
  std::thread threads_[2];
};

// The descriptors open now, each as its number and what it refers to; the
// listing's own descriptor is left out. Compared as sets rather than counted,
// so that a descriptor another thread of the process held only briefly when
// the first list was taken is no leak.
std::set<std::string> open_descriptors() {
  // The kernel resolves /proc/self to the process number, so the link of the listing's own
  // descriptor must be compared with this spelling.
  const std::filesystem::path listing = "/proc/" + std::to_string(::getpid()) + "/fd";
  std::set<std::string> open;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(entry.path(), error);
    if (error || target == listing) continue;  // closed meanwhile, or the listing itself
    // Number and target together tell a descriptor that stayed open from one whose number was
    // reused for something else.
    open.insert(entry.path().filename().string() + " " + target.string());
  }
  return open;
}

class Http2 : public ::testing::Test {
 protected:
  void SetUp() override {
    // 4 MiB that differ from one position to the next.
    content_.resize(4 << 20);
    for (std::size_t i = 0; i < content_.size(); ++i) {
      // The first term repeats every 256 bytes, and the second shifts the pattern by one for each
      // 4 KiB block: position 0 holds 0, position 4096 holds 1. A block sent twice or swapped with
      // its neighbour therefore shows up in the comparison.
      content_[i] = static_cast<char>((i * 7 + i / 4096) & 0xff);
    }
    processes::write_text(file(), content_);
    listener_ = std::make_unique<Listener>(file());
  }
  // Joins the listener's threads before the fixture's members go, so no handler is left to read
  // the file when its directory is destroyed.
  void TearDown() override { listener_.reset(); }

  std::filesystem::path file() const { return temp_ / "body.bin"; }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(listener_->port()) + std::string(path);
  }
  processes::Outcome curl(std::vector<std::string> args) {
    // The time limit turns a connection that hangs into a failing status after 20 s.
    args.insert(args.begin(), {"-s", "--http2-prior-knowledge", "--max-time", "20"});
    return processes::run({.args = args, .program = "curl"});
  }

  test::TempDir temp_;
  std::string content_;
  std::unique_ptr<Listener> listener_;
};

TEST_F(Http2, CurlGetPostHead) {
  const auto port = std::to_string(listener_->port());
  const auto get = curl({"-i", "-H", "Cookie: a=1", "-H", "Cookie: b=2", url("/hello?x=1")});
  ASSERT_EQ(get.status, 0) << get.err;
  // The two Cookie fields must reach the handler as one, joined by "; ". The last part is the
  // peer's address without its port.
  const std::string body = "GET /hello?x=1 x=1 127.0.0.1:" + port + " a=1; b=2 127.0.0.1";
  EXPECT_EQ(get.out.substr(0, 13), "HTTP/2 200 \r\n");
  // The handler set "X-Test"; HTTP/2 field names travel in lower case.
  EXPECT_NE(get.out.find("\r\nx-test: yes\r\n"), std::string::npos) << get.out;
  EXPECT_NE(get.out.find("\r\ncontent-length: " + std::to_string(body.size()) + "\r\n"),
            std::string::npos)
      << get.out;
  // The fields of an HTTP/1 connection are not sent.
  EXPECT_EQ(get.out.find("connection:"), std::string::npos) << get.out;
  EXPECT_EQ(get.out.find("keep-alive:"), std::string::npos) << get.out;
  EXPECT_EQ(get.out.substr(get.out.size() - body.size()), body);

  const auto post = curl({"--data-binary", "posted bytes", url("/echo")});
  EXPECT_EQ(post.out, "posted bytes");

  const auto head = curl({"-I", url("/hello")});
  EXPECT_EQ(head.status, 0) << head.err;
  EXPECT_EQ(head.out.substr(0, 13), "HTTP/2 200 \r\n");
  // A HEAD response announces the length of the body it leaves out, here the text the handler made
  // with "-" for the query and the cookie.
  EXPECT_NE(
      head.out.find("content-length: " +
                    std::to_string(("HEAD /hello - 127.0.0.1:" + port + " - 127.0.0.1").size())),
      std::string::npos)
      << head.out;

  // A file whole and in a range, through the file body.
  const auto whole = curl({"-o", (temp_ / "copy.bin").string(), url("/file")});
  EXPECT_EQ(whole.status, 0) << whole.err;
  // Compared inside EXPECT_TRUE so that a mismatch does not print 4 MiB twice.
  EXPECT_TRUE(processes::read_text(temp_ / "copy.bin") == content_);
  const auto range = curl({"-i", "-H", "Range: bytes=1000-1099", url("/file")});
  EXPECT_EQ(range.out.substr(0, 13), "HTTP/2 206 \r\n");
  // Both ends of a byte range are inclusive, so 1000-1099 is 100 bytes.
  EXPECT_EQ(range.out.substr(range.out.size() - 100), content_.substr(1000, 100));
}

TEST_F(Http2, StreamsAreHandledAtOnce) {
  test::H2Client client(listener_->port());
  std::vector<std::int32_t> streams;
  // Were the streams handled one after another, the first would find no company and answer
  // "alone".
  for (int i = 0; i < 8; ++i) streams.push_back(client.request("GET", "/together"));
  // A request sent while the others wait is answered in between.
  const auto hello = client.request("GET", "/hello");
  EXPECT_EQ(client.finish(hello).status, 200u);
  EXPECT_LT(listener_->seen().together.load(), 9);
  for (const auto stream : streams) {
    const auto& reply = client.finish(stream);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, "together");
  }
}

TEST_F(Http2, RequestBodies) {
  test::H2Client client(listener_->port());
  // Exactly the limit, which must still be accepted; the next request announces one byte more.
  const std::string within(http::kBodyLimit, 'b');
  const auto small = client.request("POST", "/echo", {}, within);
  EXPECT_EQ(client.finish(small).body, within);
  // Over the limit, announced or not: routed without its body, as over HTTP/1.
  const auto announced =
      client.request("POST", "/echo", {{"content-length", std::to_string(http::kBodyLimit + 1)}},
                     std::string(http::kBodyLimit + 1, 'b'));
  const auto& first = client.finish(announced);
  // The message shows the stream's error and the GOAWAY code, or 99 if no GOAWAY was received.
  EXPECT_EQ(first.status, 413u) << first.error << " " << client.goaway().value_or(99);
  const auto unannounced =
      client.request("POST", "/echo", {}, std::string(3 * http::kBodyLimit, 'c'));
  EXPECT_EQ(client.finish(unannounced).status, 413u);
  // The connection goes on.
  EXPECT_EQ(client.finish(client.request("GET", "/hello")).status, 200u);
}

TEST_F(Http2, StreamedBodiesFollowTheClientsWindow) {
  struct Case {
    const char* path;
    std::uint64_t step;
    bool length;
  };
  for (const Case& body :
       {Case{"/slices", kSliceStep, true}, Case{"/strings", kStringStep, false}}) {
    SCOPED_TRACE(body.path);
    auto& pulled = listener_->seen().pulled;
    // Both cases share the listener, so the count of the first must not carry over.
    pulled = 0;
    // The client's windows stay at 64 KiB until it consumes what it received.
    test::H2Client client(listener_->port(), {.auto_window = false});
    const auto stream = client.request("GET", body.path);
    const auto received = [&] { return client.reply(stream).body.size(); };
    ASSERT_TRUE(client.run_until([&] { return received() >= 65535; }));
    // A condition that is never met keeps the client receiving for the full 300 ms, which gives
    // any bytes sent beyond the window time to show up.
    client.run_until([] { return false; }, 300ms);
    EXPECT_EQ(received(), 65535u);
    // Produced as sent: at most one chunk beyond what the window let through.
    EXPECT_LE(pulled.load(), 65535 + body.step);
    std::size_t consumed = 0;
    while (!client.reply(stream).closed) {
      const std::size_t now = received();
      EXPECT_LE(pulled.load(), now + 65535 + body.step);
      // Hands back only the bytes that arrived since the last round, which reopens the window by
      // that amount. `consumed` is updated before the next wait, so that wait ends on new data or
      // on the end of the stream.
      client.consume(stream, now - consumed);
      consumed = now;
      client.run_until([&] { return received() > consumed || client.reply(stream).closed; });
    }
    const auto& reply = client.reply(stream);
    EXPECT_EQ(reply.error, 0u);
    EXPECT_TRUE(reply.body == content_);
    EXPECT_EQ(reply.has("content-length"), body.length);
    if (body.length) {
      EXPECT_EQ(reply.header("content-length"), std::to_string(content_.size()));
    }
  }
}

TEST_F(Http2, ResetAndHangUpCancelTheHandler) {
  auto& seen = listener_->seen();
  {
    test::H2Client client(listener_->port());
    const auto stream = client.request("GET", "/hang");
    // Resetting only after the handler has started makes sure that there is a running wait to
    // cancel.
    ASSERT_TRUE(client.run_until([&] { return seen.started == 1; }));
    client.reset(stream);
    EXPECT_TRUE(client.run_until([&] { return seen.cancelled == 1; }, 5s));
    // The connection serves on.
    EXPECT_EQ(client.finish(client.request("GET", "/hello")).status, 200u);
  }
  test::H2Client client(listener_->port());
  client.request("GET", "/hang");
  client.request("GET", "/hang");
  // One handler from the first connection plus the two just requested.
  ASSERT_TRUE(client.run_until([&] { return seen.started == 3; }));
  client.close();
  // The client is closed and can no longer drive a wait, so the counter is polled from here, for
  // about 5 s at most.
  for (int i = 0; i < 500 && seen.cancelled < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(seen.cancelled.load(), 3);
  EXPECT_TRUE(listener_->drained());
}

TEST_F(Http2, StoppingAnswersTakenStreamsThenEnds) {
  test::H2Client client(listener_->port());
  const auto stream = client.request("GET", "/slow");
  ASSERT_TRUE(client.run_until([&] { return listener_->open() == 1; }));
  // Gives the handler time to start. It takes 300 ms, so the stop is meant to arrive while it is
  // still working.
  client.run_until([] { return false; }, 50ms);
  listener_->stop();
  const auto& reply = client.finish(stream);
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, "slow");
  EXPECT_TRUE(client.run_until([&] { return client.ended(); }, 5s));
  // Code 0 is NO_ERROR: the server ended the connection in an orderly way.
  EXPECT_EQ(client.goaway(), std::optional<std::uint32_t>(0));
  EXPECT_TRUE(listener_->drained());
}

TEST_F(Http2, HostileInputEndsOnlyItsConnection) {
  // Taken after SetUp, so the listener's own descriptors are part of the baseline.
  const std::set<std::string> descriptors = open_descriptors();
  const std::string preface(http::kHttp2Preface);
  const std::string settings = test::frame(0x4, 0, 0, "");
  struct Case {
    const char* name;
    std::string bytes;
    bool small_receive_buffer;
  };
  std::string flood = preface;
  // Each SETTINGS frame calls for an acknowledgement. An empty one is just the 9-byte frame
  // header, so the flood is about 180000 bytes, and the replies pile up at a client that does not
  // read them.
  for (int i = 0; i < 20000; ++i) flood += settings;
  std::string garbage = preface + settings;
  // Read as a frame header, these bytes announce a length of 16777215, far past the default limit
  // of 16384.
  garbage += std::string(512, '\xff');
  const Case cases[] = {
      {"garbage frames after the preface", garbage, false},
      {"a frame other than SETTINGS first", preface + test::frame(0x6, 0, 0, "12345678"), false},
      {"a SETTINGS flood from a client that does not read", flood, true},
      {"HEADERS on stream 0", preface + settings + test::frame(0x1, 0x5, 0, "\x82"), false},
  };
  for (const auto& input : cases) {
    SCOPED_TRACE(input.name);
    test::RawConnection connection(listener_->port(), input.small_receive_buffer);
    connection.send(input.bytes);
    const auto answer = connection.read_to_end(5s);
    EXPECT_TRUE(connection.closed_by_peer());
    // The flood case only has to be closed, since a GOAWAY may not get through to a client whose
    // receive buffer is full.
    if (!input.small_receive_buffer) {
      EXPECT_NE(test::goaway_in(answer), std::nullopt);
    }
  }

  test::H2Client client(listener_->port(), {.max_header_block = 1 << 20});
  // A header list past the limit in fields of moderate size: 431, and the
  // connection goes on.
  test::Fields many;
  // Five values of 4000 bytes make 20000 bytes together, so the list as a whole passes the limit
  // and not a single outsized field.
  for (int i = 0; i < 5; ++i)
    many.emplace_back("x-field-" + std::to_string(i), std::string(4000, 'v'));
  const auto& refused = client.finish(client.request("GET", "/hello", many));
  EXPECT_EQ(refused.status, 431u) << refused.error << " " << client.goaway().value_or(99);
  EXPECT_EQ(refused.body, "Request header fields too large");
  EXPECT_EQ(client.finish(client.request("GET", "/hello")).status, 200u);
  // One field larger than the decoder takes ends that connection.
  const auto huge = client.request("GET", "/hello", {{"x-huge", std::string(100000, 'h')}});
  client.run_until([&] { return client.ended(); });
  EXPECT_NE(client.reply(huge).status, 200u);
  EXPECT_TRUE(client.ended());
  // The client's sockets live in this same process, so each client has to be closed before the
  // descriptors are listed again.
  client.close();

  // The listener serves on, and every connection's descriptors were closed.
  test::H2Client after(listener_->port());
  EXPECT_EQ(after.finish(after.request("GET", "/hello")).status, 200u);
  after.close();
  EXPECT_TRUE(listener_->drained());
  std::vector<std::string> opened;
  const std::set<std::string> left = open_descriptors();
  // Needs sorted input, which the sets provide. It keeps what is open now but was not before;
  // descriptors closed in the meantime do not count.
  std::set_difference(left.begin(), left.end(), descriptors.begin(), descriptors.end(),
                      std::back_inserter(opened));
  EXPECT_EQ(opened, std::vector<std::string>{});
}

}  // namespace
