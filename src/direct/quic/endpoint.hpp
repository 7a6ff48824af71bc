#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "direct/quic/connection.hpp"
#include "direct/quic/deadlines.hpp"

// The home's QUIC server endpoint on one UDP socket: connection-id demux,
// stateless answers, timers and the closing periods. The socket may be bound
// to the wildcard address: each datagram is answered from the address it was
// sent to (IP_PKTINFO), and the datagrams pass our own sendmsg and recvmsg,
// where they are counted. Everything of one
// endpoint, its sessions and their stream tasks runs on one strand: the
// executor of the socket handed to it.
namespace direct::quic {

// Sees every datagram the endpoint's socket sends or receives, and every
// socket error. Would-block sends are neither sent nor failed.
struct Observer {
  virtual ~Observer() = default;
  virtual void sent(std::size_t datagrams, std::size_t bytes) = 0;
  virtual void send_failed(const boost::system::error_code& error) = 0;
  virtual void received(std::size_t datagrams, std::size_t bytes) = 0;
  virtual void receive_failed(const boost::system::error_code& error) = 0;
};

// A client Initial that would start a new connection.
struct Incoming {
  Endpoint local;  // the address of ours it was sent to
  Endpoint remote;
  Header header;
  Bytes datagram;
  std::optional<Bytes> original;  // set when a valid Retry token validated the source
  bool validated() const { return original.has_value(); }
};

class Session;

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(boost::asio::ip::udp::socket socket, std::shared_ptr<const ServerConfig> config,
         std::shared_ptr<Observer> observer);
  ~Server();

  Endpoint local_endpoint() const;
  // Receives and keeps time for every connection until cancelled or close().
  boost::asio::awaitable<void> run();
  // Runs until every closing connection has had its closing period.
  boost::asio::awaitable<void> linger();

  // The next connection attempt, or nothing at `until` or once closed.
  boost::asio::awaitable<std::optional<Incoming>> next_incoming(Clock::time_point until);
  // The stateless answers to an attempt; false when it could not be sent.
  bool refuse(const Incoming& incoming);
  bool retry(const Incoming& incoming);
  // Completes the handshake of a validated attempt; throws the connection's Fault.
  boost::asio::awaitable<std::shared_ptr<Session>> accept(Incoming incoming);
  // Closes every connection at once (the close packets go out now) and stops.
  void close();
  bool closed() const { return closed_; }

  // Connections held, and those with a deadline in the timer's queue.
  std::size_t connections() const { return entries_.size(); }
  std::size_t scheduled() const { return deadlines_.size(); }

  // What sessions use.
  struct Entry {
    std::unique_ptr<Connection> connection;
    Clock::time_point until = Clock::time_point::max();  // end of the closing period
    std::vector<Bytes> ids;                              // routes to it
    std::set<boost::asio::steady_timer*> waiters;        // its session's tasks
    bool dirty = false;                                  // read, and not flushed yet
  };
  // Sends what the connection has due, sets its deadline and wakes its tasks.
  // Every change to a connection is followed by a flush.
  void flush(const std::shared_ptr<Entry>& entry);
  // Until `until` or the connection's next flush.
  boost::asio::awaitable<void> wait(Entry& entry, Clock::time_point until);

 private:
  // Reads and handles the datagrams waiting on the socket.
  void receive_waiting(std::vector<std::uint8_t>& buffer);
  void handle(std::span<const std::uint8_t> datagram, const Endpoint& local, const Endpoint& from);
  // One datagram from our address `from` (its port is the socket's).
  bool send(std::span<const std::uint8_t> datagram, const Endpoint& to, const Endpoint& from);
  // Datagrams of one path: one segmented send where the kernel allows.
  void send(const Outgoing& outgoing);
  // The same without segmenting; how many datagrams went out.
  std::size_t send_each(const Outgoing& outgoing);
  void remove(const std::shared_ptr<Entry>& entry);
  void expire();
  void wake();
  static void wake(std::set<boost::asio::steady_timer*>& waiters);
  boost::asio::awaitable<void> wait(std::set<boost::asio::steady_timer*>& waiters,
                                    Clock::time_point until);

  boost::asio::ip::udp::socket socket_;
  std::shared_ptr<const ServerConfig> config_;
  std::shared_ptr<Observer> observer_;
  Secrets secrets_;
  boost::asio::steady_timer timer_;
  std::set<std::shared_ptr<Entry>> entries_;
  Deadlines<std::shared_ptr<Entry>> deadlines_;
  std::map<Bytes, std::shared_ptr<Entry>> routes_;
  std::deque<Incoming> incoming_;
  std::set<boost::asio::steady_timer*> waiters_;  // tasks waiting for attempts
  std::vector<std::shared_ptr<Entry>> read_;      // connections read in this batch
  bool closed_ = false;
  bool segmenting_ = false;  // the kernel takes UDP_SEGMENT
  unsigned short port_ = 0;
};

// One accepted connection as the session and its stream tasks see it.
class Session {
 public:
  Session(std::shared_ptr<Server> server, std::shared_ptr<Server::Entry> entry)
      : server_(std::move(server)), entry_(std::move(entry)) {}

  bool open() const;
  // The next stream the peer opened; nothing at `until`. Throws the
  // connection's Fault once it ended.
  boost::asio::awaitable<std::optional<std::int64_t>> next_stream(Clock::time_point until);
  void close(std::uint64_t code, std::string_view reason);
  std::size_t open_streams() const;
  // Whether the peer can still use the stream.
  bool stream_open(std::int64_t id) const;

  // Up to `limit` bytes of the stream; empty at its end. Throws when the peer
  // reset it or the connection ended.
  boost::asio::awaitable<Bytes> read(std::int64_t id, std::size_t limit);
  // Queues bytes, waiting while too much waits for acknowledgement.
  boost::asio::awaitable<void> write(std::int64_t id, Bytes bytes);
  // Ends our half and waits until the peer acknowledged everything.
  boost::asio::awaitable<void> finish(std::int64_t id);
  void release(std::int64_t id);

 private:
  Connection& connection() const { return *entry_->connection; }
  void check(std::int64_t id) const;

  std::shared_ptr<Server> server_;
  std::shared_ptr<Server::Entry> entry_;
};

}  // namespace direct::quic
