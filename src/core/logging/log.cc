/*
 * Turns the log records of a worker into masked text lines and keeps them in a bounded memory
 * buffer, on the console and, when the settings ask for it, in a file. init installs the record
 * sink; from then on a record passes through handleRecord, doLog and writeln. The lock is held
 * while lines are added, cleared or taken over from another worker, and size_ and the transfer
 * mark have to change along with lines_. Callbacks that may run late hold the log weakly, so a
 * shared_ptr must own it before init runs.
 */
#include "logging/log.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "helper/string_utils.h"
#include "helper/version_helper.h"
#include "logging/gzip.h"
#include "logging/log_file_writer.h"
#include "logging/log_line.h"
#include "logging/secret_mask.h"

namespace fs = std::filesystem;
using logging::Level;

namespace {
thread_local Log::ConsoleSink tlConsole;

void printToConsole(const std::string& text) {
  if (tlConsole) {
    tlConsole(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

std::string joinLines(const std::vector<std::string>& lines) {
  std::string text;
  std::size_t total = 0;
  for (const auto& l : lines) total += l.size() + 1;
  text.reserve(total);
  for (std::size_t i = 0; i < lines.size(); i++) {
    if (i) text += '\n';
    text += lines[i];
  }
  return text;
}

// The lines of a log file joined by line feeds, as UTF-8 with malformed
// sequences replaced; an unreadable file gives the empty text.
std::string readFileLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream content;
  content << in.rdbuf();
  if (!in && !in.eof()) return {};
  std::string raw = content.str();
  std::string text = helper::StringUtils::validUtf8(raw);
  // One line per line feed (a carriage return before it belongs to it);
  // the last line feed ends the last line rather than opening a new one.
  std::string joined;
  joined.reserve(text.size());
  std::size_t start = 0;
  bool first = true;
  // "a\r\n\nb\n" becomes "a\n\nb": the carriage return is cut, the empty line stays and the
  // closing line feed adds nothing.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::size_t stop = end == std::string::npos ? text.size() : end;
    std::size_t cut = stop > start && text[stop - 1] == '\r' ? stop - 1 : stop;
    if (!first) joined += '\n';
    joined.append(text, start, cut - start);
    first = false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return joined;
}
}  // namespace

Log::Log(IsolateId worker, IsolateId ownWorker, std::string path, std::shared_ptr<const Limits> limits,
         LogConfig& config)
    : Notifier(oneCbPerEvtType(1)),
      worker_(worker),
      ownWorker_(ownWorker),
      path_(std::move(path)),
      limits_(std::move(limits)),
      config_(config) {}

Log::~Log() { deletionTimer_.cancel(); }

std::string Log::startLine() { return "Marivelt SoftPhone 2 Version: " + getVersion(); }

void Log::setConsoleSink(ConsoleSink sink) { tlConsole = std::move(sink); }

rt::Task<void> Log::init() {
  co_await lock_.lock();
  try {
    if (lines_.empty()) {
      if (fs::exists(path_)) {
        // The size is taken before the start line is written: if anything is appended to the file
        // in the meantime, the sizes differ and deferredDeletion keeps it.
        deferredDeletion(weak_from_this(), config_, fs::file_size(path_)).ignoreError();
      }
      writeln(startLine());
    }
  } catch (const std::exception& e) {
    writeln(std::string("init: exception=") + e.what());
  }
  lock_.unlock();
  logging::setWorkerLevel(Level::ALL);
  std::weak_ptr<Log> weak = weak_from_this();
  // The sink does not keep the log alive; records that arrive after its end are ignored.
  logging::setWorkerRecordSink([weak](const logging::LogRecord& record) {
    if (auto log = weak.lock()) log->handleRecord(record);
  });
}

// Takes a weak pointer so that waiting for the settings does not prolong the log's life. A file
// that still has its starting length is left over from an earlier run, and deleteLogFile then asks
// the settings whether it goes.
rt::Task<void> Log::deferredDeletion(std::weak_ptr<Log> log, LogConfig& config, std::uintmax_t length) {
  co_await config.settingsKnown();
  auto self = log.lock();
  if (!self) co_return;
  std::error_code ec;
  if (!fs::exists(self->path_, ec)) co_return;
  auto now = fs::file_size(self->path_, ec);
  if (!ec && now == length) self->deleteLogFile();
}

void Log::handleRecord(const logging::LogRecord& record) {
  if (startsWith(record.loggerName, "ldap")) return;
  // Masking comes before the record is split into lines, so console, buffer and file all get the
  // masked text.
  logging::LogRecord masked = record;
  masked.message = logging::maskSecrets(record.message);
  if (record.error) masked.error = logging::maskSecrets(*record.error);
  if (record.stackTrace) masked.stackTrace = logging::maskSecrets(*record.stackTrace);
  for (auto& line : logging::recordLines(ownWorker_, masked)) {
    doLog(record.level, std::move(line)).ignoreError();
  }
}

rt::Task<void> Log::doLog(Level level, std::string line) {
  try {
    printToConsole(logging::consoleLine(level, line));
  } catch (...) {
    // A console that fails must not stop the log.
  }
  co_await lock_.lock();
  try {
    bool shrunk = false;
    // Once the count is reached, each further line is checked until a shrink sets it back to 0.
    if (linesSinceShrink_ >= limits_->linesBetweenChecks) {
      shrunk = shrinkCheck(line);
      if (shrunk) linesSinceShrink_ = 0;
    }
    writeln(line, /*announce=*/true);
    linesSinceShrink_++;
    if (sendHandler_) {
      // With the default limit of 100 and a mark of 0, the 101st line triggers a send. A shrink
      // has rebuilt the buffer, so the old mark means nothing and everything is sent.
      std::size_t mark = std::min(transferMark_, lines_.size());
      if (shrunk) {
        sendHandler_(true);
      } else if (lines_.size() - mark > static_cast<std::size_t>(limits_->transferAfterLines)) {
        sendHandler_(false);
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "log: line dropped: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "log: line dropped\n");
  }
  lock_.unlock();
}

void Log::appendToBuffer(const std::string& line) {
  lines_.push_back(line);
  // Must stay in the unit of Limits: "abc" adds 4.
  size_ += static_cast<std::int64_t>(logging::utf16Length(line)) + 1;
}

void Log::resetBuffer() {
  lines_.clear();
  size_ = 0;
  transferMark_ = 0;
  appendToBuffer(startLine());
}

void Log::writeln(const std::string& line, bool announce, bool toFile) {
  appendToBuffer(line);
  if (logToFile()) {
    if (toFile) {
      try {
        if (!writer_) writer_ = std::make_unique<logging::LogFileWriter>(path_);
        writer_->append(line + " \n");
        fileFailed_ = false;
      } catch (const std::exception& e) {
        // Reported on the console only, and once per failure spell: a
        // failing file must not feed lines about itself into the log.
        writer_.reset();
        reportFileFailure(e.what());
      }
    }
  } else if (writer_) {
    // File logging was switched off while the file was open: it is closed at once but deleted
    // later. deleteLogFile asks the settings again when the timer fires, so the main worker's file
    // stays if logging is back on by then.
    writer_.reset();
    deletionTimer_.cancel();
    std::weak_ptr<Log> weak = weak_from_this();
    deletionTimer_ = rt::startTimer(kDeleteDelay, [weak] {
      if (auto log = weak.lock()) log->deleteLogFile();
    });
  }
  if (announce) notify(LogEntryEvent{LogEntryChange::entry, line});
}

void Log::reportFileFailure(const std::string& what) {
  if (fileFailed_) return;
  fileFailed_ = true;
  std::fprintf(stderr, "log: cannot append to %s: %s\n", path_.c_str(), what.c_str());
}

bool Log::shrinkCheck(const std::string& current) {
  const std::int64_t total = size_ + static_cast<std::int64_t>(logging::utf16Length(current));
  if (total < limits_->maxBytes) return false;
  std::vector<std::string> old = std::move(lines_);
  lines_.clear();
  size_ = 0;
  transferMark_ = 0;
  appendToBuffer(startLine());  // buffer only: the file has it already
  // With the default limits and a total of 15,728,640, drop is 14,680,064. The oldest lines go
  // until their text lengths add up to that; the line that reaches it still goes, and the rest are
  // kept in order.
  const std::int64_t drop = total - limits_->keepBytes;
  std::int64_t sum = 0;
  bool keeping = false;
  for (auto& line : old) {
    if (!keeping && sum < drop) {
      sum += static_cast<std::int64_t>(logging::utf16Length(line));
      continue;
    }
    keeping = true;
    appendToBuffer(line);  // not to the file again: it holds these lines
  }
  return true;
}

void Log::deleteLogFile() {
  bool remove = false;
  // The worker that the log lives in decides, not the id whose lines it holds. A setting that is
  // not known yet counts as off.
  switch (ownWorker_) {
    case IsolateId::main: remove = config_.logToFile() != true; break;
    case IsolateId::pj: remove = config_.logPjToFile() != true; break;
    case IsolateId::callkeep: remove = false; break;
  }
  if (remove) deleteFileNow();
}

void Log::deleteFileNow() {
  // An open writer would go on appending to the deleted file, where nobody
  // can read the lines; the next line opens a new file instead.
  writer_.reset();
  std::error_code ec;
  fs::remove(path_, ec);
}

rt::Task<void> Log::clear() {
  co_await lock_.lock();
  // Leaves the start line as the only one and writes nothing to the file.
  resetBuffer();
  lock_.unlock();
}

std::vector<std::string> Log::getLines(bool full) const {
  if (full) return lines_;
  // Clamped so that a mark beyond the end gives no lines instead of an invalid iterator.
  std::size_t mark = std::min(transferMark_, lines_.size());
  return std::vector<std::string>(lines_.begin() + static_cast<std::ptrdiff_t>(mark), lines_.end());
}

rt::Task<void> Log::transferData(bool full, std::int64_t size, std::vector<std::string> lines) {
  co_await lock_.lock();
  if (full) lines_.clear();
  // The sender's size covers its whole buffer, so it replaces the local one rather than being
  // added to it.
  size_ = size;
  for (auto& line : lines) lines_.push_back(std::move(line));
  lock_.unlock();
}

rt::Task<std::optional<SharedFile>> Log::share() {
  if (lines_.empty() || size_ == 0) co_return std::nullopt;
  // Tasks are made in statements of their own: temporaries inside a
  // co_await expression are not handled reliably by every compiler.
  rt::Task<std::vector<std::uint8_t>> compressed;
  // Each job gets its own copy of the path or the text and does not touch the log's members while
  // it runs.
  if (logToFile()) {
    compressed = rt::runBlocking([path = path_] { return logging::gzipCompress(readFileLines(path)); });
  } else {
    compressed = rt::runBlocking([text = joinLines(lines_)] { return logging::gzipCompress(text); });
  }
  std::vector<std::uint8_t> bytes = co_await compressed;
  co_return SharedFile{"application/gzip", std::move(bytes)};
}

rt::Task<void> Log::writeToFile(const std::string& path) {
  std::string content;
  // Built before the job starts, so lines added during the write do not disturb it. Unlike in
  // joinLines, the last line gets a line feed too.
  for (const auto& line : lines_) {
    content += line;
    content += '\n';
  }
  rt::Task<void> written =
      rt::runBlocking([path, content = std::move(content)] { logging::writeOwnerOnlyFile(path, content); });
  co_await written;
}

rt::Task<void> Log::copyLogFile(const std::string& target) {
  rt::Task<void> copied = rt::runBlocking([source = path_, target] {
    // Copies the bytes as they are, without the UTF-8 repair and line end changes of
    // readFileLines.
    std::ifstream in(source, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + source);
    std::ostringstream content;
    content << in.rdbuf();
    logging::writeOwnerOnlyFile(target, content.str());
  });
  co_await copied;
}
