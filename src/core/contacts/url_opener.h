#pragma once
// Opens an address in the desktop's browser. Process-wide and replaceable:
// tests install a stand-in that plays the browser.
#include <memory>
#include <string>

namespace contacts {

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // False when the address could not be handed to a browser.
  virtual bool open(const std::string& url) = 0;
};

// The installed opener; the desktop's default handler unless replaced.
std::shared_ptr<UrlOpener> urlOpener();
// Null puts the desktop's back.
void setUrlOpener(std::shared_ptr<UrlOpener> opener);

}  // namespace contacts
