#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/handler.hpp"
#include "core/db.hpp"
#include "core/http/message.hpp"
#include "video/catalog.hpp"
#include "video/movie_store.hpp"

// The movie routes, and the pieces of them that tests reach directly.
namespace video {

Reply list(std::shared_ptr<App> app, core::http::Request& request);
Reply progress(std::shared_ptr<App> app, core::http::Request& request);
Reply prepare(std::shared_ptr<App> app, core::http::Request& request);
Reply job_status(std::shared_ptr<App> app, core::http::Request& request);
Reply cancel(std::shared_ptr<App> app, core::http::Request& request);
Reply original(std::shared_ptr<App> app, core::http::Request& request);
Reply hls_file(std::shared_ptr<App> app, core::http::Request& request);
Reply poster(std::shared_ptr<App> app, core::http::Request& request);
Reply subtitle(std::shared_ptr<App> app, core::http::Request& request);

// The answer for one file of the cache or the library, with byte ranges.
Reply serve(std::filesystem::path file, core::http::Request& request);

// What a file name of the HLS route names: the built master playlist, a rung
// playlist or segment of the cache folder, or nothing servable.
enum class HlsName { kMaster, kFile, kUnknown };
HlsName hls_name(std::string_view file);
// The seven-line master playlist from the two one-rung masters in `folder`.
// Throws 400 "The stream manifest is not ready yet." while a rung has none.
std::string master_playlist(const std::filesystem::path& folder);

// The poster frame: seek times, the grab's arguments and the grab itself.
std::vector<double> seek_times(double duration);
std::vector<std::string> grab_arguments(const std::filesystem::path& movie, double seconds);
// `movie` is the checked descriptor of the movie file, which the grabs read.
boost::asio::awaitable<std::string> generate_poster(std::filesystem::path ffmpeg, int movie,
                                                    double duration);
std::vector<std::string> subtitle_arguments(const std::filesystem::path& movie,
                                            std::uint32_t index);

}  // namespace video
