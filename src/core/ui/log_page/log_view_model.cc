/*
 * Keeps a reversed copy of one worker's log for the view. open() registers with the log centre and
 * with the log itself, and both callbacks lead to load(), which takes a new copy and either shows
 * it or parks it while text is selected. save() works on the log directly, not on that copy.
 */
#include "ui/log_page/log_view_model.h"

#include <filesystem>
#include <stdexcept>

#include "l10n/s.h"
#include "logging/log.h"
#include "logging/log_central.h"
#include "logging/logger.h"
#include "ui/elements/toast.h"

namespace {
const logging::Logger kLog("LogPage");
}  // namespace

LogLineColor logLineColor(const std::string& line) {
  LogLineColor color = LogLineColor::normal;
  if (line.find("SEVERE") != std::string::npos || line.find("ERROR") != std::string::npos) color = LogLineColor::error;
  if (line.find("WARNING") != std::string::npos) color = LogLineColor::warning;
  return color;
}

LogViewModel::LogViewModel(ViewContext& context, IsolateId worker, LogPagePlatform platform)
    : context_(context), worker_(worker), platform_(std::move(platform)) {}

LogViewModel::~LogViewModel() {
  *alive_ = false;
  // The registrations are made in open(), so a model that was never opened has none to remove.
  if (!opened_) return;
  LogCentral::instance().deregister({this});
  if (log_) log_->deregister({this});
}

void LogViewModel::open() {
  if (opened_) return;
  opened_ = true;
  LogCentral& central = LogCentral::instance();
  central.registerCallback({this}, [this](const std::vector<LogEvent>& events) {
    for (const auto& event : events) {
      // One reload covers the whole batch, however many of its events concern this worker.
      if (event.value == worker_) {
        load();
        return;
      }
    }
  });
  try {
    log_ = central[worker_].shared_from_this();
  } catch (const std::out_of_range&) {
    // Without a log the view still opens: it shows no lines, has no file name and saves nothing.
    log_ = nullptr;
  }
  if (log_) log_->registerVoid({this}, [this] { load(); });
  // The answer comes later as a change event.
  if (worker_ != IsolateId::main) rt::Task<void> asked = central.read(worker_);
  load();
}

void LogViewModel::load() {
  std::vector<std::string> newest;
  if (log_) {
    const auto& all = log_->lines();
    const std::size_t count = std::min(all.size(), kMaxLines);
    // Copies from the end backwards: lines a, b, c become c, b, a, and of 1500 lines the last 1000
    // are taken.
    newest.assign(all.rbegin(), all.rbegin() + static_cast<std::ptrdiff_t>(count));
  }
  if (selecting_) {
    // Each reload replaces the parked lines, so only the latest copy appears when the selection
    // ends.
    pending_ = std::move(newest);
    return;
  }
  lines_ = std::move(newest);
  notify(LogViewEvent{LogViewChange::lines});
}

std::optional<std::string> LogViewModel::fileName() const {
  if (!log_) return std::nullopt;
  return std::filesystem::path(log_->path()).filename().string();
}

void LogViewModel::setSelectionActive(bool active) {
  if (active == selecting_) return;
  selecting_ = active;
  // When no reload came during the selection, the shown lines stay and no redraw is asked for.
  if (active || !pending_) return;
  lines_ = std::move(*pending_);
  pending_.reset();
  notify(LogViewEvent{LogViewChange::lines});
}

rt::Task<void> LogViewModel::clear() {
  auto clearing = LogCentral::instance().clear(worker_);
  co_await clearing;
}

rt::Task<void> LogViewModel::refresh() {
  auto reading = LogCentral::instance().read(worker_);
  co_await reading;
}

bool LogViewModel::logWrittenToFile() const {
  if (!log_) return false;
  const bool on = worker_ == IsolateId::pj ? log_->logPjToFile() : log_->logToFile();
  std::error_code error;
  // The setting alone is not enough: if the file is missing or cannot be examined, the answer is
  // false and save() writes the lines from memory.
  return on && std::filesystem::is_regular_file(log_->path(), error);
}

rt::Task<void> LogViewModel::save() {
  // Taken before the first wait, because the model may be gone when the dialog answers; afterwards
  // this is checked before any member is used.
  std::weak_ptr<bool> alive = alive_;
  if (!log_ || log_->lines().empty()) co_return;
  // An own reference keeps the log alive through both waits, even if the model goes.
  std::shared_ptr<Log> log = log_;
  rt::Completer<std::optional<std::string>> chosen;
  platform_.chooseSavePath(*fileName(), [chosen](std::optional<std::string> path) mutable { chosen.complete(path); });
  auto choosing = chosen.task();
  std::optional<std::string> path = co_await choosing;
  if (!path || !alive.lock()) co_return;
  bool failed = false;
  try {
    auto writing = logWrittenToFile() ? log->copyLogFile(*path) : log->writeToFile(*path);
    co_await writing;
  } catch (const std::exception& e) {
    failed = true;
    kLog.warning("could not save the log to " + *path + ": " + e.what());
  }
  // The failure is logged in any case, but the toast needs the model and its context to be still
  // there.
  if (failed && alive.lock() && context_.mounted()) elements::makeToast(&context_, context_.texts().copyFileFailed());
}
