#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

// Running ffprobe and ffmpeg for their output, and the command lines the movie
// subsystem gives them.
namespace video {

// A tool to run: the program's path, then every argument in order, and the
// descriptors it gets as its 3, 4, ... (the caller keeps them open meanwhile).
struct Command {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  std::vector<int> passed;
};

// The movie as ffmpeg names it when its checked descriptor is passed as the
// tool's descriptor 3: the tool never opens the movie by its path, so a file
// swapped in after the check (a named pipe that would hold the tool and the
// caller's slot) is never read.
inline constexpr const char* kPassedMovie = "/dev/fd/3";

// Runs the tool with standard input and standard error on the null device and
// answers its whole standard output. One deadline of `seconds` covers reading and
// the wait for the exit; more than `limit` bytes of output, any exit but 0, or the
// deadline end the run: the tool is killed and the answer is 400 "Could not process
// this media file within the resource limit.". A tool that cannot be started is the
// internal error. The tool never outlives the call, also when the caller is dropped.
boost::asio::awaitable<std::string> output(Command command, std::uint64_t seconds,
                                           std::size_t limit);

// The ffprobe document of one file (20 s, 128 KiB). Throws core::ApiError.
boost::asio::awaitable<nlohmann::json> probe(std::filesystem::path ffprobe,
                                             std::filesystem::path file);

// A probe document's length in seconds: the container's, else the longest
// stream's; 0 when none is a finite positive number.
double metadata_duration(const nlohmann::json& document);

// "Install ffmpeg beside Tamorix ..." for a tool that is missing.
std::string install_hint(std::string_view tool);

// The H.264 encoder arguments of this platform (the hardware encoder on macOS).
std::vector<std::string> h264_encoder();

}  // namespace video
