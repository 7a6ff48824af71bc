#pragma once
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

// The parsed command line.
struct Args {
  bool direct_client = false;
  bool ice_probe = false;
  std::optional<std::string> state;
  boost::asio::ip::tcp::endpoint listen{boost::asio::ip::make_address("127.0.0.1"), 19473};
  std::vector<std::string> root;
  bool enable_heos = false;
  bool local_only = false;
  std::vector<std::string> video_root;
  std::optional<std::string> public_origin;
  std::optional<std::string> lan_host;
  std::vector<std::string> photo_root;
  std::vector<std::string> file_root;

  // Parses argv. A help request prints the usage to standard output and exits 0;
  // a bad command line prints the error and usage to standard error and exits 2.
  static Args parse(int argc, char** argv);
};

// The listen address in its usual text form: "127.0.0.1:19473", "[::1]:19473".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);
