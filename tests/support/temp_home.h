#pragma once
// A private HOME and XDG folders for one test, removed afterwards, so tests
// never touch the user's files.
#include <filesystem>
#include <string>

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path dataHome() const { return root_ / "data"; }
  std::filesystem::path cacheHome() const { return root_ / "cache"; }
  std::filesystem::path configHome() const { return root_ / "config"; }

 private:
  std::filesystem::path root_;
  std::string oldHome_, oldData_, oldCache_, oldConfig_;
};

// A fresh empty temporary directory, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};
