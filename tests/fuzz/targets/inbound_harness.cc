#include "inbound_harness.h"

#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "inbound_template.h"

namespace fuzz_inbound {

namespace {

using namespace std::chrono_literals;

// The account's user and the phone's address of record.
constexpr const char* kUser = "fuzz";
constexpr const char* kPhone = "sip:fuzz@127.0.0.1";
// Each message of an input is cut there: beyond every bound of the checks
// (a stream's body may be 512 KiB, a Content-Length 8 MiB).
constexpr std::size_t kLongestMessage = 1 << 20;
// The subscriptions kept up, by identifier: the packages the phone
// subscribes to, and a dialog list (RFC 4662) as a resource list.
struct Package {
  const char* identifier;
  const char* type;
  bool list;
};
constexpr Package kPackages[] = {
    {"dialog", "dialog", false},
    {"presence", "presence", false},
    {"message-summary", "message-summary", false},
    {"list", "dialog", true},
};

// ENGINE_INBOUND_TRACE=1 prints what the registrar and the engine exchange
// (for a look at one input: run the target on its file). Without it, the
// last entries are kept and printed when the harness stops: a state that
// earlier inputs built up shows there.
const bool kTrace = std::getenv("ENGINE_INBOUND_TRACE") != nullptr;
constexpr std::size_t kKeptEntries = 400;
std::mutex traceMutex;
std::deque<std::string> keptEntries;

void trace(const std::string& what, const std::string& text) {
  static const auto start = std::chrono::steady_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::string entry = "---- " + std::to_string(ms.count()) + " ms: " + what + "\n" + text.substr(0, kTrace ? 4000 : 600);
  if (kTrace) {
    std::fprintf(stderr, "%s\n", entry.c_str());
    return;
  }
  std::lock_guard lock(traceMutex);
  keptEntries.push_back(std::move(entry));
  if (keptEntries.size() > kKeptEntries) keptEntries.pop_front();
}

[[noreturn]] void stop(const std::string& why) {
  {
    std::lock_guard lock(traceMutex);
    for (const std::string& entry : keptEntries) std::fprintf(stderr, "%s\n", entry.c_str());
  }
  std::fprintf(stderr, "==engine_inbound== %s\n", why.c_str());
  std::fflush(stderr);
  std::abort();
}

// The URI between '<' and '>' of a header value (the value when it has none).
std::string uriIn(const std::string& value) {
  const auto open = value.find('<');
  if (open == std::string::npos) return value.substr(0, value.find(';'));
  const auto close = value.find('>', open);
  return value.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
}

// The user part of a request line's URI: "dialog" of "SUBSCRIBE sip:dialog@...".
std::string requestUser(const std::string& message) {
  const auto colon = message.find(':');
  const auto at = message.find('@');
  const auto lineEnd = message.find("\r\n");
  if (colon == std::string::npos || at == std::string::npos || at > lineEnd || colon > at) return {};
  return message.substr(colon + 1, at - colon - 1);
}

std::string headerOfEvent(const Json& message, const std::string& name) {
  if (!message.is_object()) return {};
  for (const Json& h : message.value("headers", Json::array())) {
    if (h.value("name", "") != name) continue;
    const std::string printed = h.value("printed", "");
    const auto colon = printed.find(": ");
    return colon == std::string::npos ? std::string() : printed.substr(colon + 2);
  }
  return {};
}

// The first NOTIFY of a subscription: a state without entries in the
// package's body (liblinphone reports no NOTIFY without one).
std::pair<std::string, std::string> firstNotifyBody(const std::string& event, bool list) {
  const std::string dialogs = "<?xml version=\"1.0\"?>\n<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" "
                              "version=\"0\" state=\"full\" entity=\"sip:dialog@127.0.0.1\"/>";
  if (list) {
    const std::string rlmi = "<?xml version=\"1.0\"?>\n<list xmlns=\"urn:ietf:params:xml:ns:rlmi\" "
                             "uri=\"sip:list@127.0.0.1\" version=\"0\" fullState=\"true\"/>";
    return {"multipart/related;type=\"application/rlmi+xml\";start=\"<list@stand-in>\";boundary=RlB",
            "--RlB\r\nContent-ID: <list@stand-in>\r\nContent-Type: application/rlmi+xml\r\n\r\n" + rlmi +
                "\r\n--RlB--\r\n"};
  }
  if (event == "presence") {
    return {"application/pidf+xml", "<?xml version=\"1.0\"?>\n<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" "
                                    "entity=\"sip:presence@127.0.0.1\"/>"};
  }
  if (event == "message-summary") return {"application/simple-message-summary", "Messages-Waiting: no\r\n"};
  return {"application/dialog-info+xml", dialogs};
}

std::string joined(const std::vector<std::string>& messages) {
  std::string all;
  for (const std::string& m : messages) all += m;
  return all;
}

std::string sdpOffer(int port) {
  return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
         "m=audio " + std::to_string(port) + " RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\n"
         "a=rtpmap:101 telephone-event/8000\r\na=sendrecv\r\n";
}

// How long the engine's thread ("pjw-engine") has waited for a processor
// while it could run, from the scheduler's account of it; zero when it is
// not known. The time a busy machine kept it waiting is no hold of its own.
std::chrono::nanoseconds engineQueued() {
  static const std::filesystem::path stat = [] {
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      if (std::getline(comm, name) && name == "pjw-engine") return task.path() / "schedstat";
    }
    return std::filesystem::path();
  }();
  std::ifstream in(stat);
  long long onCpu = 0, queued = 0;
  if (stat.empty() || !(in >> onCpu >> queued)) return {};
  return std::chrono::nanoseconds(queued);
}

// The engine library of the fuzz build lies beside the target.
std::string libraryPath() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "libpjsua-wrapper-fuzz.so").string();
}

}  // namespace

InboundHarness& InboundHarness::instance() {
  static InboundHarness* harness = new InboundHarness();  // lives as long as the engine
  return *harness;
}

InboundHarness::InboundHarness() {
  driver_ = std::make_unique<WrapperDriver>(libraryPath());
  if (!driver_->loaded()) stop("cannot load " + libraryPath());
  if (driver_->init() != 0) stop("the engine did not start");
  registrar_ = std::make_unique<StandInRegistrar>();
  if (!registrar_->ready()) stop("the stand-in registrar does not listen");
  registrar_->setRule([this](const std::string& message) { return answerPhone(message); });
  media_ = std::make_unique<RawSipSocket>(RawSipSocket::Transport::Udp, 9);
  driver_->send({{"what", "register"},
                 {"regUri", std::string("sip:") + kUser + "@127.0.0.1:" + std::to_string(registrar_->port()) +
                                ";transport=TCP"},
                 {"secure", false}, {"id", kPhone}, {"username", kUser}, {"password", "secret"},
                 {"certificatePath", ""}, {"useIce", false}, {"ipv6", "noPreference"}, {"hasKeepAlive", true},
                 {"additionalDnsServer", ""}, {"useSystemDns", true}, {"useStun", false}, {"useTurn", false},
                 {"codecs", {{"PCMU", 150}, {"PCMA", 150}}}});
  const auto added = driver_->waitFor("accountAdded");
  if (!added || (*added)["status"] != 0) stop("the account was not added");
  accId_ = (*added)["accId"];
  driver_->forgetEvents();
  registered_ = false;
  ensureRegistered();
  enginePort_ = engineSipPort(RawSipSocket::Transport::Udp);
  if (enginePort_ == 0) stop("the engine takes no datagrams");
  datagrams_ = std::make_unique<RawSipSocket>(RawSipSocket::Transport::Udp, enginePort_);
  control_ = std::make_unique<RawSipSocket>(RawSipSocket::Transport::Udp, enginePort_);
  prepare();
}

bool InboundHarness::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    handleEvents();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(2ms);
  }
}

void InboundHarness::handleEvents() {
  driver_->drain();
  for (const Json& e : driver_->events()) {
    const std::string what = e.value("what", "");
    trace("event", e.dump());
    if (what == "onRegState" && e.value("accId", -1) == accId_) {
      const int code = e.value("code", 0);
      registered_ = code == 200;
      // A challenge the engine answers itself is no outcome yet.
      if (code != 401 && code != 407) ++registrationOutcomes_;
    } else if (what == "onIncomingCall") {
      const int id = e.value("callId", -1);
      if (call_ < 0 && !callCallId_.empty() && headerOfEvent(e["message"], "Call-ID") == callCallId_) {
        call_ = id;
        driver_->send({{"what", "answer"}, {"callId", id}, {"code", 200}});
      } else {
        driver_->send({{"what", "hangupCall"}, {"callId", id}, {"code", 0}});
      }
    } else if (what == "onCallState" && e.value("callId", -2) == call_) {
      const int state = e.value("state", 0);
      if (state == 5) callUp_ = true;
      if (state == 6) {
        call_ = -1;
        callUp_ = false;
      }
    } else if (what == "onStateChanged") {
      subscriptionsActive_[e.value("identifier", "")] = e.value("state", 0) == 4;
      if (e.value("state", 0) == 5) subscriptionsEnded_.insert(e.value("identifier", ""));
    } else if (what == "onNotify") {
      // ACTIVE follows in the same turn of the engine, maybe after this look.
      subscriptionsActive_[e.value("identifier", "")] = true;
    }
  }
  driver_->forgetEvents();
}

void InboundHarness::prepare() {
  ensureRegistered();
  ensureSubscriptions();
  ensureCall();
  registrar_->forgetReceived();
}

void InboundHarness::ensureRegistered(bool closeFirst) {
  handleEvents();
  // Registered on the connection the registrar writes on (its newest).
  auto registered = [&] { return registered_ && registrar_->isOpen(registrar_->connections()); };
  // Each step asks the engine to register and waits for the outcome it
  // tells (registered or failed). A failed REGISTER (also one whose
  // connection closed: the engine tries again on its own only after a long
  // pause) is asked for again. The registrar's connections are closed
  // first when the last step saw no outcome (a REGISTER still waiting for
  // an answer, which an input answered with bytes that are none, ends with
  // its connection) or the engine registered on an older connection than
  // the newest (the newest was one it opened for a request to the
  // registrar's address, since closed): it registers on a new one. The
  // bounds leave room for a loaded machine; an outcome ends each wait.
  for (int attempt = 0; attempt < 6 && !registered(); ++attempt) {
    handleEvents();  // outcomes told before the step are not its own
    const int outcomes = registrationOutcomes_;
    if (closeFirst) registrar_->closeAll();
    trace("asked to register", "attempt " + std::to_string(attempt) + (closeFirst ? ", connections closed" : ""));
    driver_->send({{"what", "reregister"}, {"accId", accId_}});
    const bool told =
        waitUntil([&] { return registered() || registrationOutcomes_ != outcomes; }, attempt == 0 ? 10s : 20s);
    closeFirst = !told || registered_;
  }
  if (!registered()) stop("the engine did not register again");
}

void InboundHarness::reconnect() {
  handleEvents();
  registered_ = false;
  registrar_->closeNewest();
  ensureRegistered();
}

void InboundHarness::ensureSubscriptions() {
  for (const Package& p : kPackages) {
    if (subscriptionsActive_[p.identifier]) continue;
    Json request = {{"what", "subscribe"}, {"accId", accId_},
                    {"target", std::string("sip:") + p.identifier + "@127.0.0.1:" + std::to_string(registrar_->port()) +
                                   ";transport=tcp"},
                    {"type", p.type}, {"identifier", p.identifier}, {"expires", 3600}};
    if (p.list) {
      request["body"] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                        "<resource-lists xmlns=\"urn:ietf:params:xml:ns:resource-lists\"><list>"
                        "<entry uri=\"sip:100@127.0.0.1\"/><entry uri=\"sip:101@127.0.0.1\"/></list></resource-lists>";
      request["contentType"] = "application/resource-lists+xml";
    }
    const std::string identifier = p.identifier;
    subscriptionsEnded_.erase(identifier);
    driver_->send(request);
    // Active, or ended (an input left the registrar's answers refused):
    // tried again before the next input.
    waitUntil([&] { return subscriptionsActive_[identifier] || subscriptionsEnded_.count(identifier) > 0; }, 5s);
    if (!subscriptionsActive_[identifier]) {
      std::fprintf(stderr, "==engine_inbound== the subscription %s is not active\n", p.identifier);
    }
  }
}

void InboundHarness::ensureCall() {
  if (call_ >= 0 && callUp_) return;
  if (call_ >= 0) {
    driver_->send({{"what", "hangupCall"}, {"callId", call_}, {"code", 0}});
    waitUntil([this] { return call_ < 0; }, 2s);
    call_ = -1;
  }
  std::string invite;
  {
    std::lock_guard lock(mutex_);
    callCallId_ = "call-" + std::to_string(inputs_) + "@stand-in";
    callAnswer_ = 0;
    dialogs_.erase("call");
    const std::string port = std::to_string(registrar_->port());
    const std::string sdp = sdpOffer(media_->localPort());
    invite = "INVITE " + contact_ + " SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1:" + port +
             ";rport;branch=z9hG4bK-" + callCallId_.substr(0, callCallId_.find('@')) +
             "\r\nMax-Forwards: 70\r\nFrom: <sip:caller@127.0.0.1>;tag=caller-" + std::to_string(inputs_) +
             "\r\nTo: <" + kPhone + ">\r\nCall-ID: " + callCallId_ + "\r\nCSeq: 1 INVITE\r\nContact: <sip:caller@127.0.0.1:" +
             port + ";transport=tcp>\r\nContent-Type: application/sdp\r\nContent-Length: " +
             std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
  }
  if (!registrar_->write(invite)) return;
  // Up, or refused by the phone (it answered the INVITE with a failure).
  auto refused = [this] {
    std::lock_guard lock(mutex_);
    return callAnswer_ >= 300;
  };
  if (!waitUntil([&] { return callUp_ || refused(); }, 10s) || !callUp_) {
    std::fprintf(stderr, "==engine_inbound== the call did not come up\n");
    return;
  }
  // A blind transfer under way: the call's dialog takes the NOTIFYs of a REFER.
  driver_->send({{"what", "transferCall"}, {"callId", call_},
                 {"target", "sip:elsewhere@127.0.0.1:" + std::to_string(registrar_->port()) + ";transport=tcp"},
                 {"replaces", false}});
}

bool InboundHarness::valueOf(std::string_view name, std::string& value, Way way, const std::string* registerRequest) {
  const bool datagram = way == Way::datagrams;
  const std::string registrar = "127.0.0.1:" + std::to_string(registrar_->port());
  const std::string source = datagram ? "127.0.0.1:" + std::to_string(datagrams_->localPort()) : registrar;
  if (name == "phone") value = kPhone;
  else if (name == "user") value = kUser;
  else if (name == "contact") value = datagram ? std::string("sip:") + kUser + "@127.0.0.1:" + std::to_string(enginePort_) : contact_;
  else if (name == "engine") value = "127.0.0.1:" + std::to_string(enginePort_);
  else if (name == "registrar") value = registrar;
  else if (name == "source") value = source;
  else if (name == "transport") value = datagram ? "UDP" : "TCP";
  else if (name == "branch") value = "z9hG4bK-fz" + std::to_string(++branches_);
  else if (name == "via") {
    value = std::string("Via: SIP/2.0/") + (datagram ? "UDP " : "TCP ") + source + ";rport;branch=z9hG4bK-fz" +
            std::to_string(++branches_);
  } else if (name == "cseq") value = std::to_string(++cseq_);
  else if (name == "callid") value = "fz" + std::to_string(inputs_) + "@fuzz";
  else if (name == "tag") value = "fz" + std::to_string(inputs_);
  else if (name.starts_with("dialog:") || name.starts_with("uri:")) {
    const auto dialog = dialogs_.find(std::string(name.substr(name.find(':') + 1)));
    if (dialog == dialogs_.end()) return false;
    value = name.starts_with("uri:") ? dialog->second.uri : dialog->second.lines;
  } else if (name == "reg" && registerRequest != nullptr) {
    // The lines of an answer to the REGISTER: its Vias, From, To, Call-ID, CSeq.
    const std::string answer = StandInRegistrar::answerTo(*registerRequest, "200 OK");
    const auto first = answer.find("\r\n") + 2;
    value = answer.substr(first, answer.find("\r\nContent-Length:") - first);
  } else if (name == "reg-contact" && registerRequest != nullptr) {
    value = sipHeader(*registerRequest, "Contact");
  } else {
    return false;
  }
  return true;
}

std::optional<std::string> InboundHarness::answerPhone(const std::string& message) {
  trace("the phone wrote", message);
  std::lock_guard lock(mutex_);
  const std::string callId = sipHeader(message, "Call-ID");
  const std::string cseq = sipHeader(message, "CSeq");
  const std::string port = std::to_string(registrar_->port());
  const std::string ourContact = "Contact: <sip:stand-in@127.0.0.1:" + port + ";transport=tcp>";
  if (message.rfind("SIP/2.0 ", 0) == 0) {
    if (callId.rfind("ping-", 0) == 0) {
      answeredCallIds_.insert(callId);
      answered_.notify_all();
    }
    const int code = std::atoi(message.c_str() + 8);
    if (cseq.find("INVITE") == std::string::npos || code < 200) return std::nullopt;
    if (callId == callCallId_) callAnswer_ = code;
    // Every final answer to an INVITE is acknowledged: our call's, and those
    // of the INVITEs an input wrote.
    const std::vector<std::string> vias = sipHeaders(message, "Via");
    std::string uri = uriIn(sipHeader(message, "Contact"));
    if (code >= 300 || uri.empty()) uri = contact_;
    const std::string via = code < 300 || vias.empty()
                                ? "SIP/2.0/TCP 127.0.0.1:" + port + ";rport;branch=z9hG4bK-ack" + std::to_string(++branches_)
                                : vias.front();
    if (code < 300 && callId == callCallId_) {
      dialogs_["call"] = {uri, "From: " + sipHeader(message, "From") + "\r\nTo: " + sipHeader(message, "To") +
                                   "\r\nCall-ID: " + callId};
    }
    return "ACK " + uri + " SIP/2.0\r\nVia: " + via + "\r\nMax-Forwards: 70\r\nFrom: " + sipHeader(message, "From") +
           "\r\nTo: " + sipHeader(message, "To") + "\r\nCall-ID: " + callId + "\r\nCSeq: " +
           cseq.substr(0, cseq.find(' ')) + " ACK\r\nContent-Length: 0\r\n\r\n";
  }
  ++requestsFromPhone_;
  const std::string method = message.substr(0, message.find(' '));
  if (method == "ACK") return std::nullopt;
  if (method == "REGISTER") {
    ++registers_;
    contact_ = uriIn(sipHeader(message, "Contact"));
    if (!registerAnswer_) return StandInRegistrar::usualAnswer(message);
    ++registerAnswers_;
    const ValueOf values = [&](std::string_view name, std::string& value) {
      return valueOf(name, value, Way::registerAnswer, &message);
    };
    return joined(expandMessages(*registerAnswer_, values, kLongestMessage));
  }
  if (method == "SUBSCRIBE") {
    const std::string to = sipHeader(message, "To");
    std::string answer = StandInRegistrar::answerTo(message, "200 OK", {"Expires: 3600", ourContact});
    if (to.find(";tag=") != std::string::npos || sipHeader(message, "Expires") == "0") return answer;
    // A new subscription: its dialog, and the NOTIFY that starts it.
    Dialog dialog{uriIn(sipHeader(message, "Contact")),
                  "From: " + to + ";tag=stand-in\r\nTo: " + sipHeader(message, "From") + "\r\nCall-ID: " + callId};
    const std::string name = requestUser(message);
    dialogs_[name] = dialog;
    const std::string event = sipHeader(message, "Event");
    const auto [type, body] = firstNotifyBody(event, name == "list");
    return answer + "NOTIFY " + dialog.uri + " SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1:" + port +
           ";rport;branch=z9hG4bK-sub" + std::to_string(++branches_) + "\r\nMax-Forwards: 70\r\n" + dialog.lines +
           "\r\nCSeq: " + std::to_string(++cseq_) + " NOTIFY\r\nEvent: " + event +
           "\r\nSubscription-State: active;expires=3600\r\n" + (name == "list" ? "Require: eventlist\r\n" : "") +
           ourContact + "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }
  if (method == "INVITE") {
    const std::string sdp = sdpOffer(media_->localPort());
    std::string answer = StandInRegistrar::answerTo(message, "200 OK", {ourContact, "Content-Type: application/sdp"});
    answer.replace(answer.rfind("Content-Length: 0"), 17, "Content-Length: " + std::to_string(sdp.size()));
    return answer + sdp;
  }
  if (method == "REFER") return StandInRegistrar::answerTo(message, "202 Accepted", {ourContact});
  return StandInRegistrar::answerTo(message, "200 OK");
}

std::string InboundHarness::pingOnStream() {
  const std::string callId = "ping-" + std::to_string(++pings_) + "@stand-in";
  std::string ping;
  {
    std::lock_guard lock(mutex_);
    ping = "OPTIONS " + contact_ + " SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1:" + std::to_string(registrar_->port()) +
           ";rport;branch=z9hG4bK-" + callId.substr(0, callId.find('@')) +
           "\r\nMax-Forwards: 70\r\nFrom: <sip:ping@127.0.0.1>;tag=ping\r\nTo: <" + kPhone + ">\r\nCall-ID: " + callId +
           "\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
  }
  return registrar_->write(ping) ? callId : std::string();
}

bool InboundHarness::answeredOnStream(const std::string& callId, Clock::time_point until) {
  if (callId.empty()) return false;
  std::unique_lock lock(mutex_);
  if (!answered_.wait_until(lock, until, [&] { return answeredCallIds_.count(callId) > 0; })) return false;
  answeredCallIds_.erase(callId);
  return true;
}

std::string InboundHarness::pingFrom(RawSipSocket& socket) {
  const std::string callId = "ping-" + std::to_string(++pings_);
  if (!socket.send(requestFromSocket(socket, "OPTIONS", kUser, enginePort_, callId))) return {};
  return callId + "@127.0.0.1";
}

bool InboundHarness::answeredTo(RawSipSocket& socket, const std::string& callId, Clock::time_point until) {
  if (callId.empty()) return false;
  // What the engine answered the input comes first, and is passed over.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    const auto message = socket.receive(left);
    if (!message) return false;
    if (sipHeader(*message, "Call-ID") == callId) return true;
  }
}

bool InboundHarness::floodSince(int since) {
  int before = 0;
  {
    std::lock_guard lock(mutex_);
    // Requests the engine sent by itself, not answers: a few per input at most.
    if (requestsFromPhone_ - since <= 20) return false;
    before = requestsFromPhone_;
  }
  std::this_thread::sleep_for(1s);
  std::lock_guard lock(mutex_);
  return requestsFromPhone_ - before > 20;
}

void InboundHarness::waitForEngine() {
  for (int i = 0; i < 24; ++i) {
    if (answeredTo(*control_, pingFrom(*control_), Clock::now() + 5s)) {
      ensureRegistered();
      return;
    }
  }
  stop("the engine answers no ping for two minutes");
}

Verdict InboundHarness::deliver(std::string_view text, Way way, int pieces) {
  ++inputs_;
  prepare();
  trace("prepared", "");
  int since = 0;
  std::vector<std::string> messages;
  {
    std::lock_guard lock(mutex_);
    since = requestsFromPhone_;
    if (way != Way::registerAnswer) {
      const ValueOf values = [&](std::string_view name, std::string& value) {
        return valueOf(name, value, way, nullptr);
      };
      messages = expandMessages(text, values, kLongestMessage);
    }
  }
  trace("delivered", joined(messages));
  switch (way) {
    case Way::datagrams:
      for (const std::string& m : messages) {
        if (m.size() <= 65507) datagrams_->send(m);
      }
      break;
    case Way::stream:
      if (!registrar_->write(joined(messages))) reconnect();
      break;
    case Way::streamInReads: {
      const std::string all = joined(messages);
      const std::size_t piece = all.size() / static_cast<std::size_t>(pieces) + 1;
      for (std::size_t at = 0; at < all.size(); at += piece) {
        if (at > 0) std::this_thread::sleep_for(2ms);
        if (!registrar_->write(all.substr(at, piece))) break;
      }
      break;
    }
    case Way::registerAnswer: {
      int registersBefore = 0;
      handleEvents();
      const int outcomesBefore = registrationOutcomes_;
      {
        std::lock_guard lock(mutex_);
        registerAnswer_ = std::string(text);
        registerAnswers_ = 0;
        registersBefore = registers_;
      }
      driver_->send({{"what", "reregister"}, {"accId", accId_}});
      waitUntil([this] {
        std::lock_guard lock(mutex_);
        return registerAnswers_ > 0;
      }, 1s);
      // Answered so for a while: a refresh computed as "at once" shows as a flood.
      std::this_thread::sleep_for(200ms);
      int registers = 0;
      {
        std::lock_guard lock(mutex_);
        registerAnswer_.reset();
        registers = registers_ - registersBefore;
      }
      if (registers > 10) return {"a flood of REGISTERs: " + std::to_string(registers) + " in 0.2 s", true};
      // Registered again with a plain answer before the checks below. An
      // input that told the engine no outcome (bytes that are no answer, a
      // provisional one) leaves its REGISTER waiting for the transaction's
      // timeout: its connection is closed first, which ends it at once.
      handleEvents();
      const bool outcomeTold = registrationOutcomes_ != outcomesBefore;
      registered_ = false;
      ensureRegistered(/*closeFirst=*/!outcomeTold);
      break;
    }
  }
  trace("sent", "");
  // A ping on the input's own way, which the engine takes after the input:
  // answered within a second, the engine was neither held nor deaf to it.
  const bool datagram = way == Way::datagrams;
  const std::string own = datagram ? pingFrom(*datagrams_) : pingOnStream();
  auto ownAnswered = [&](Clock::time_point until) {
    return datagram ? answeredTo(*datagrams_, own, until) : answeredOnStream(own, until);
  };
  const auto sent = Clock::now();
  const auto queuedBefore = engineQueued();
  if (!ownAnswered(sent + 300ms)) {
    // Busy with the input (a ping from another host waits too), held, or
    // this way alone is deaf. Held: a second of the engine's own time
    // passed (the time it waited for a processor on a loaded machine is not
    // counted; a minute at most) without an answer.
    const std::string control = pingFrom(*control_);
    bool answered = false;
    for (;;) {
      const auto until = std::min(sent + 1s + (engineQueued() - queuedBefore), sent + 60s);
      if (answered || Clock::now() >= until) break;
      answered = answeredTo(*control_, control, std::min(until, Clock::now() + 100ms));
    }
    if (!answered) return {"the engine was held for over a second", true};
    if (!ownAnswered(Clock::now() + 100ms)) {
      if (datagram) return {"the engine no longer answers the sender of the datagrams", true};
      // The stream waits for what the input announced (a body it did not
      // send), or was ended by the engine: a new connection.
      reconnect();
    }
  }
  trace("own ping answered", "");
  if (floodSince(since)) return {"the engine keeps sending requests by itself", true};
  handleEvents();
  trace("done", "");
  return {};
}

}  // namespace fuzz_inbound
