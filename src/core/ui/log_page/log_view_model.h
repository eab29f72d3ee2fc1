#pragma once
// One view of the log page (LogView): the newest lines of one worker's log,
// newest first, held back while the user selects text; clear, refresh and
// save. Loading and redrawing log nothing: a line logged here would make the
// main worker's view redraw again.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helper/data_types.h"
#include "helper/observe.h"
#include "runtime/task.h"
#include "ui/view_context.h"

class Log;

enum class LogLineColor { normal, error, warning };
// Error for "SEVERE" or "ERROR"; "WARNING" is tested last and wins.
LogLineColor logLineColor(const std::string& line);
// Orange of a warning line.
constexpr std::uint32_t kWarningLineColor = 0xFFFB8C00;

struct LogPagePlatform {
  // The save-file dialog proposing a name; none when cancelled.
  std::function<void(const std::string& proposed, std::function<void(std::optional<std::string>)>)> chooseSavePath;

  static LogPagePlatform desktop();
};

enum class LogViewChange { lines };
using LogViewEvent = ChangeEvent<LogViewChange>;

class LogViewModel : public Notifier<LogViewEvent> {
 public:
  static constexpr std::size_t kMaxLines = 1000;

  LogViewModel(ViewContext& context, IsolateId worker, LogPagePlatform platform);
  ~LogViewModel() override;

  // Listens to the log centre and the worker's log, asks another worker for
  // its lines, loads.
  void open();

  IsolateId worker() const { return worker_; }
  // Newest first, at most kMaxLines.
  const std::vector<std::string>& lines() const { return lines_; }
  bool hasPending() const { return pending_.has_value(); }
  // The last path component of the worker's log file; none without a log.
  std::optional<std::string> fileName() const;
  bool showsRefresh() const { return worker_ != IsolateId::main; }

  // A selection is active while the selected text is not empty; when it
  // ends, held-back lines are shown.
  void setSelectionActive(bool active);

  rt::Task<void> clear();
  rt::Task<void> refresh();
  // Only with lines; the file copied while the log is written to one, else
  // the lines in memory. Failures: WARNING and the toast copyFileFailed.
  rt::Task<void> save();

 private:
  void load();
  bool logWrittenToFile() const;

  ViewContext& context_;
  IsolateId worker_;
  LogPagePlatform platform_;
  std::shared_ptr<Log> log_;
  std::vector<std::string> lines_;
  std::optional<std::vector<std::string>> pending_;
  bool selecting_ = false;
  bool opened_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
