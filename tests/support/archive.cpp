#include "support/archive.hpp"

#include <glib.h>
#include <vips/vips.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "app/app.hpp"
#include "archive/archive.hpp"
#include "core/secrets.hpp"
#include "main/routes.hpp"

namespace archive_test {
namespace fs = std::filesystem;

std::string Answer::header(const char* name) const {
  const auto found = response.headers.find(name);
  return found == response.headers.end() ? std::string() : std::string(found->value());
}

Home::Home()
    : photos_(fs::canonical(base_.path()) / "Photos"),
      files_(fs::canonical(base_.path()) / "Files"),
      router_(std::make_shared<const core::http::Router>(routes(home_.app()))) {
  fs::create_directories(photos_);
  fs::create_directories(files_);
  home_->config.with([&](Config& config) {
    config.photo_roots = {photos_};
    config.file_roots = {files_};
  });
  owner_ = home_.sign_in();
}

std::string Home::device(const std::string& id, const std::vector<std::string>& areas) {
  home_.add_device(id, "passkey");
  for (const auto& area : areas) home_.grant(id, area);
  return home_.sign_in(id);
}

namespace {

core::http::Response send(const core::http::Router& router, core::http::Request request) {
  return auth_test::run(router.handle(request));
}

}  // namespace

core::http::Response Home::open_stream(const std::string& target, const std::string& cookie) {
  return send(*router_, auth_test::request(boost::beast::http::verb::get, target,
                                           {{"cookie", cookie}, {"host", "127.0.0.1"}}));
}

Answer Home::get(const std::string& target, const std::string& cookie) {
  Answer answer;
  answer.response = open_stream(target, cookie);
  answer.status = answer.response.status;
  answer.body = answer.response.body;
  if (answer.response.stream) answer.body = drain(*answer.response.stream);
  return answer;
}

Answer Home::post(const std::string& target, const std::string& cookie, const std::string& body,
                  bool with_admin_key) {
  auth_test::Headers headers{
      {"cookie", cookie}, {"host", "127.0.0.1"}, {"content-type", "application/json"}};
  if (with_admin_key) {
    headers.emplace_back("x-vorlin-local-key",
                         home_->config.with([](Config& config) { return config.local_key; }));
  }
  Answer answer;
  answer.response =
      send(*router_, auth_test::request(boost::beast::http::verb::post, target, headers, body));
  answer.status = answer.response.status;
  answer.body = answer.response.body;
  if (answer.response.stream) answer.body = drain(*answer.response.stream);
  return answer;
}

void Home::scan() {
  archive::scan(*home_);
}

std::string Home::id_of(const std::string& kind, const fs::path& path) {
  return core::digest(kind + ":" + path.string());
}

std::string drain(core::http::BodySource& body) {
  std::string all;
  while (true) {
    auto chunk = auth_test::run(body.next());
    if (!chunk) return all;
    all += *chunk;
  }
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

namespace {

void start_vips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("vorlin_tests") != 0) throw std::runtime_error("vips did not start");
  });
}

struct Unref {
  void operator()(VipsImage* image) const { g_object_unref(image); }
};
using Image = std::unique_ptr<VipsImage, Unref>;

Image checked(int status, VipsImage*& out) {
  if (status != 0 || out == nullptr) throw std::runtime_error(vips_error_buffer());
  return Image(out);
}

}  // namespace

std::string picture(int width, int height, int bands, const std::string& suffix, int orientation) {
  start_vips();
  VipsImage* out = nullptr;
  Image ramp = checked(vips_xyz(&out, width, height, nullptr), out);
  out = nullptr;
  Image x = checked(vips_extract_band(ramp.get(), &out, 0, nullptr), out);
  out = nullptr;
  Image scaled = checked(vips_linear1(x.get(), &out, 255.0 / std::max(1, width), 0, nullptr), out);
  std::vector<VipsImage*> copies(static_cast<std::size_t>(bands), scaled.get());
  out = nullptr;
  Image joined = checked(vips_bandjoin(copies.data(), &out, bands, nullptr), out);
  out = nullptr;
  Image ready = checked(vips_cast(joined.get(), &out, VIPS_FORMAT_UCHAR, nullptr), out);
  if (bands >= 3) {
    out = nullptr;
    ready = checked(
        vips_copy(ready.get(), &out, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr), out);
  }
  if (orientation > 0) vips_image_set_int(ready.get(), "orientation", orientation);
  void* buffer = nullptr;
  std::size_t length = 0;
  if (vips_image_write_to_buffer(ready.get(), suffix.c_str(), &buffer, &length, nullptr) != 0) {
    throw std::runtime_error(vips_error_buffer());
  }
  std::string bytes(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return bytes;
}

Size size_of(const std::string& jpeg) {
  start_vips();
  Size size;
  size.jpeg = jpeg.size() > 3 && jpeg.compare(0, 3, "\xFF\xD8\xFF") == 0;
  VipsImage* raw = nullptr;
  if (vips_jpegload_buffer(const_cast<char*>(jpeg.data()), jpeg.size(), &raw, nullptr) != 0) {
    vips_error_clear();
    return size;
  }
  Image image(raw);
  size.width = image->Xsize;
  size.height = image->Ysize;
  size.bands = image->Bands;
  return size;
}

}  // namespace archive_test
