#pragma once
// The number selection in progress for a blind transfer, a conference or a
// further call: the call screen starts it, the dial screen finishes it with
// the number the user dials, the top bar's close control aborts it. It ends
// by itself when the last call ends or its own call is disconnected. Main
// worker only.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "contacts/contact.h"
#include "pj/types/named_uri.h"
#include "runtime/task.h"

namespace contacts {

// What the selection needs of the call repository: the current calls
// without hidden ones, the state of one call, and every change of the calls.
class CallsView {
 public:
  virtual ~CallsView() = default;
  virtual size_t visibleCallCount() const = 0;
  virtual bool isDisconnected(const std::string& callId) const = 0;
  // Runs `onChange` after every change of the calls until the returned
  // subscription is dropped.
  virtual std::shared_ptr<void> listen(std::function<void()> onChange) = 0;
};

// Installs the calling worker's calls (call control does); the selection
// made afterwards on this worker follows them.
void setCallsView(std::shared_ptr<CallsView> calls);

// The chosen target as the dial screen gives it.
struct ChosenTarget {
  std::optional<std::string> number;
  std::optional<pj::NamedUri> uri;
  ContactPtr contact;
  std::optional<std::map<std::string, std::string>> headers;  // SIP headers for a new call
};

struct PhoneNrSearch {
  std::string header;  // shown while pending
  // Does what the selection was for; gives the id of the call it made, or none.
  std::function<rt::Task<std::optional<std::string>>(ChosenTarget)> complete;
  std::optional<std::string> callId;  // the call it belongs to; none for a further call
};

class NrSearch {
 public:
  // The calling worker's selection holder, made on first use.
  static NrSearch& instance();
  explicit NrSearch(std::shared_ptr<CallsView> calls);
  ~NrSearch();
  NrSearch(const NrSearch&) = delete;
  NrSearch& operator=(const NrSearch&) = delete;

  void setOnStarted(std::function<void()> cb) { onStarted_ = std::move(cb); }
  // Receives true when the selection was aborted.
  void setOnDone(std::function<void(bool)> cb) { onDone_ = std::move(cb); }

  const std::optional<PhoneNrSearch>& pending() const { return pending_; }
  // Replaces a pending selection without its done callback.
  void start(PhoneNrSearch search);
  // Completes the pending selection with the target; none when there is
  // none. A failing completion leaves the selection pending (and fails).
  rt::Task<std::optional<std::string>> finish(ChosenTarget target);
  void abort();
  // Forgets the selection without any callback.
  void clear() { pending_.reset(); }
  void onCallCountChanged();

 private:
  void follow(std::shared_ptr<CallsView> calls);

  std::shared_ptr<CallsView> calls_;
  std::shared_ptr<void> subscription_;
  std::optional<PhoneNrSearch> pending_;
  uint64_t generation_ = 0;  // tells a finish apart from a later start
  std::function<void()> onStarted_;
  std::function<void(bool)> onDone_;
};

}  // namespace contacts
