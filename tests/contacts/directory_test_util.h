#pragma once
// Small helpers shared by the directory and picture tests: the log lines of
// chosen loggers on a worker, and a tiny real PNG.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "worker_test_util.h"

namespace contacts_test {

// Collects "LEVEL message" lines of the named loggers on one worker.
class LogLines {
 public:
  void capture(const std::shared_ptr<rt::Worker>& worker, std::set<std::string> loggers) {
    runOn(worker, [this, loggers] {
      logging::setWorkerLevel(logging::Level::FINEST);
      logging::setWorkerRecordSink([this, loggers](const logging::LogRecord& r) {
        if (!loggers.contains(r.loggerName)) return;
        std::lock_guard lock(mutex_);
        lines_.push_back(logging::levelName(r.level) + std::string(" ") + r.message);
      });
    });
  }
  static void release(const std::shared_ptr<rt::Worker>& worker) {
    runOn(worker, [] { logging::setWorkerRecordSink({}); });
  }
  // A line starts with `prefix` ("INFO Connection ...").
  bool startsWith(const std::string& prefix) {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_) {
      if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  // Every line, cut to 200 characters, for failure messages.
  std::string text() {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& l : lines_) all += l.substr(0, 200) + "\n";
    return all;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

inline std::string tinyPng() {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 3, 2);
  gdk_pixbuf_fill(pixbuf, 0x3366ccff);
  gchar* buffer = nullptr;
  gsize length = 0;
  gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &length, "png", nullptr, nullptr);
  std::string bytes(buffer, length);
  g_free(buffer);
  g_object_unref(pixbuf);
  return bytes;
}

}  // namespace contacts_test
