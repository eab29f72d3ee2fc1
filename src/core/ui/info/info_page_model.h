#pragma once
// The information page (InfoPage): logo, version, our privacy policy and
// licence agreement opened with the desktop's PDF viewer, the licences of
// the libraries. Logger "InfoPage".
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "runtime/task.h"

struct InfoPagePlatform {
  std::string assetsDir;
  // Opens a file with the desktop's default application for its kind and
  // gives the opener's result as text; may throw.
  std::function<rt::Task<std::string>(std::string path)> openFile;

  // The desktop's (defined with the views).
  static InfoPagePlatform desktop();
};

class InfoPageModel {
 public:
  static constexpr const char* kPrivacyPolicy = "privacyPolicy.pdf";
  static constexpr const char* kEula = "eula.pdf";

  explicit InfoPageModel(InfoPagePlatform platform);

  // "1.6.2".
  static const std::string& version();
  static std::string logoPath(const std::string& assetsDir, bool dark);

  // A folder of this process in the temporary directory, made on first use
  // with mode 0700 under a random name: no other user can plant a link in it.
  // Throws std::system_error when it cannot be made.
  static const std::string& privateTempDir();

  // Copies the document out of the assets (a new copy each time) and opens
  // it; failures are logged, nothing is shown.
  rt::Task<void> openDocument(std::string name);

 private:
  InfoPagePlatform platform_;
};
