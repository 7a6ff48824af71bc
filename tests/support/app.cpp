#include "support/app.hpp"

#include "auth/auth.hpp"
#include "main/database.hpp"

namespace test {

std::shared_ptr<App> make_app(const std::filesystem::path& state, Config config,
                              std::optional<std::string> origin) {
  std::filesystem::create_directories(state);
  auto security = auth::Security::create(std::move(origin), config.owner_id);
  auto connection = open_db(state / "library.sqlite");
  return std::make_shared<App>(state, std::move(config), std::move(connection), std::move(security),
                               false);
}

}  // namespace test
