// A private scratch directory that is removed with everything in it when it goes out of scope.
#pragma once

#include <string>

namespace quellor::bench {

class TempDir {
 public:
  // Creates "$TMPDIR/quellor-bench-XXXXXX" (/tmp without TMPDIR). Throws std::runtime_error.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace quellor::bench
