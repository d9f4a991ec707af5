// A temporary folder of a test's own, removed with everything in it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace test_support {

// A new, empty folder named prefix-XXXXXX in the system's temporary folder.
inline std::filesystem::path make_temp_folder(const std::string& prefix) {
  const std::filesystem::path base = std::filesystem::temp_directory_path();
#ifdef _WIN32
  // Windows has no mkdtemp; create_directory refuses a name that exists, which makes it as safe.
  std::random_device seed;
  std::mt19937 pick(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path path = base / (prefix + "-" + std::to_string(pick() % 1000000));
    if (std::filesystem::create_directory(path)) return path;
  }
  throw std::runtime_error("no temporary folder could be made");
#else
  std::string pattern = (base / (prefix + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
#endif
}

class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix = "mfw-test") : path_(make_temp_folder(prefix)) {}
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace test_support
