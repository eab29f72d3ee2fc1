#pragma once
// The links the application is opened with, as a stream. Nothing feeds it
// on this desktop: the entry takes no arguments and no scheme handler is
// installed, so the main page's subscription never fires in the program.
#include <functional>
#include <map>
#include <string>

class AppLinkStream {
 public:
  using Listener = std::function<void(const std::string& link)>;
  // The calling worker's stream.
  static AppLinkStream& instance();
  int listen(Listener listener);
  void cancel(int id);
  void add(const std::string& link);

 private:
  AppLinkStream() = default;
  std::map<int, Listener> listeners_;
  int nextId_ = 1;
};
