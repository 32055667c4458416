#include "testing/scratch_dir.h"

#include <atomic>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <system_error>

#include "base/process.h"
#include "testing/files.h"

namespace fs = std::filesystem;

namespace testsupport {

namespace {

// Lets everything below `root` be removed: a test may leave files and
// folders read-only or immutable. Links are not followed.
void makeRemovable(const fs::path& root) {
  auto loosen = [](const fs::path& p) {
    (void)setImmutable(toText(p), false);
    std::error_code ec;
    fs::permissions(p, fs::perms::owner_write, fs::perm_options::add, ec);
  };
  loosen(root);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_symlink()) loosen(it->path());
  }
}

}  // namespace

ScratchDir::ScratchDir(const std::string& parent) {
  static std::atomic<int> counter{0};
  std::random_device random;
  const fs::path base = parent.empty() ? fs::temp_directory_path() : toPath(parent);
  // The process id and a counter keep the names of one program apart; the
  // random part those of programs in different Wine sessions, whose ids
  // may be the same.
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path p = base / ("pm_test_" + std::to_string(base::currentProcessId()) + "_" + std::to_string(counter++) +
                         "_" + std::to_string(random() % 100000));
    std::error_code ec;
    if (fs::create_directory(p, ec)) {
      path_ = toText(p);
      return;
    }
  }
  throw std::runtime_error("cannot make a scratch folder in " + toText(base));
}

ScratchDir::~ScratchDir() {
  const fs::path root = toPath(path_);
  makeRemovable(root);
  std::error_code ec;
  fs::remove_all(root, ec);
}

std::string ScratchDir::operator/(const std::string& name) const { return toText(toPath(path_) / toPath(name)); }

}  // namespace testsupport
