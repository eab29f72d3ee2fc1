/*
 * Serves local inspection tools over a Unix socket, driven by GLib sources on the worker's own
 * loop. A ready listening socket leads to accept, which gives each admitted peer a Client with a
 * read source; incoming bytes are cut at newlines, each line goes to a registered extension, and
 * the outcome of its task returns through sendTo. Answers and events share one output buffer per
 * client, and a write source exists only while output is left over. The clients_ map owns the
 * connections: erasing an entry closes it, so code that may drop a client must hold its own
 * reference or stop using it.
 */
#include "zelvat_ce/connect/debug_service.h"

#include <errno.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "logging/logger.h"
#include "runtime/worker.h"

namespace zelvat {
namespace {
const logging::Logger kLog("DebugService");

constexpr size_t kMaxLine = 1 << 20;       // a request longer than this ends the connection
constexpr size_t kMaxPending = 16 << 20;   // unsent output beyond this ends the connection
constexpr size_t kMaxClients = 4;

std::string safeName(const std::string& name) {
  std::string out;
  for (char c : name) out.push_back(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' ? c : '_');
  return out;
}

GSource* watchFd(int fd, GIOCondition condition, std::function<bool()> onReady) {
  GSource* source = g_unix_fd_source_new(fd, condition);
  auto* fn = new std::function<bool()>(std::move(onReady));
  GUnixFDSourceFunc callback = [](gint, GIOCondition, gpointer data) -> gboolean {
        auto& f = *static_cast<std::function<bool()>*>(data);
        bool keep = true;
        // Run as a turn of the worker, so coroutines and microtasks behave as in any job.
        if (auto* w = rt::Worker::current()) {
          w->runTurn([&] { keep = f(); });
        } else {
          keep = f();
        }
        return keep ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  };
  // GLib calls a unix-fd source's callback with its own signature; the cast is how GLib expects it set.
  g_source_set_callback(source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(callback)), fn,
                        [](gpointer data) { delete static_cast<std::function<bool()>*>(data); });
  auto* worker = rt::Worker::current();
  g_source_attach(source, worker ? worker->context() : nullptr);
  return source;
}

// Destroying detaches the source from its context, and the unref gives up our own reference; both
// are needed. The pointer comes by reference and is nulled, so a second call does nothing.
void destroySource(GSource*& source) {
  if (!source) return;
  g_source_destroy(source);
  g_source_unref(source);
  source = nullptr;
}
}  // namespace

struct DebugService::Client {
  int fd = -1;
  std::string in;
  std::string out;
  GSource* readSource = nullptr;
  GSource* writeSource = nullptr;
  // The sources go before the descriptor, so the loop never polls a closed or reused number.
  ~Client() {
    destroySource(readSource);
    destroySource(writeSource);
    if (fd >= 0) ::close(fd);
  }
};

bool DebugService::switchedOn() {
  const char* v = std::getenv("SOFTPHONE_DEV_INSPECTION");
  return v && std::strcmp(v, "1") == 0;
}

DebugService* DebugService::current() {
  thread_local std::unique_ptr<DebugService> service;
  thread_local bool tried = false;
  if (!tried) {
    // Set before the attempt: a failed start, or a first call without a worker, leaves this thread
    // with null from then on.
    tried = true;
    if (switchedOn() && rt::Worker::current()) {
      std::unique_ptr<DebugService> made(new DebugService());
      if (made->start()) service = std::move(made);
    }
  }
  return service.get();
}

DebugService::~DebugService() {
  clients_.clear();
  if (listenSource_) {
    auto* s = static_cast<GSource*>(listenSource_);
    destroySource(s);
  }
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    ::unlink(path_.c_str());
  }
}

bool DebugService::start() {
  const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
  if (!runtimeDir || !*runtimeDir) {
    kLog.warning("inspection service not started: XDG_RUNTIME_DIR is not set");
    return false;
  }
  // The folder must be the user's own and closed to others, or the socket could be reached or replaced.
  struct stat st {};
  if (::stat(runtimeDir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    kLog.warning("inspection service not started: XDG_RUNTIME_DIR is not a private folder of this user");
    return false;
  }
  path_ = std::string(runtimeDir) + "/softphone-inspect-" + std::to_string(::getpid()) + "-" +
          safeName(rt::Worker::current()->name()) + ".sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path_.size() >= sizeof addr.sun_path) {
    kLog.warning("inspection service not started: socket path too long");
    return false;
  }
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ::unlink(path_.c_str());
  // bind creates the socket file, so the mask closes it to group and others from the first moment;
  // chmod then sets exactly 0600.
  mode_t old = ::umask(077);
  int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (bound != 0 || ::chmod(path_.c_str(), 0600) != 0 || ::listen(fd, 4) != 0) {
    kLog.warning(std::string("inspection service not started: ") + std::strerror(errno));
    ::close(fd);
    return false;
  }
  listenFd_ = fd;
  listenSource_ = watchFd(fd, G_IO_IN, [this] {
    accept();
    return true;
  });
  kLog.info("inspection service listening on " + path_);
  return true;
}

void DebugService::accept() {
  // One wake-up can stand for several waiting peers, so this accepts until accept4 fails, as it
  // does with EAGAIN once the queue is empty. A refused peer does not end the loop.
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid() ||
        clients_.size() >= kMaxClients) {
      kLog.warning("inspection service refused a connection");
      ::close(fd);
      continue;
    }
    auto client = std::make_shared<Client>();
    client->fd = fd;
    // A strong pointer in the callback would form a cycle from client to source to callback, and
    // erasing the map entry would no longer close the connection. The lock keeps the client alive
    // while onReadable runs, even if that drops it.
    std::weak_ptr<Client> weak = client;
    client->readSource = watchFd(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), [this, weak] {
      if (auto c = weak.lock()) onReadable(*c);
      return true;
    });
    clients_[fd] = client;
  }
}

void DebugService::drop(int fd) { clients_.erase(fd); }

// Reads until the socket is empty. Lines may arrive in pieces: after "ab\ncd" the line "ab" is
// handled and "cd" waits in client.in for its newline.
void DebugService::onReadable(Client& client) {
  char buf[4096];
  int fd = client.fd;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      client.in.append(buf, static_cast<size_t>(n));
      size_t pos;
      while ((pos = client.in.find('\n')) != std::string::npos) {
        std::string line = client.in.substr(0, pos);
        client.in.erase(0, pos + 1);
        onLine(client, line);
        // Answering may have dropped this client. Its descriptor stays open while the caller holds
        // the client, so the number cannot belong to a newer connection yet.
        if (!clients_.count(fd)) return;
      }
      // Complete lines are gone by now, so this measures only the unfinished one.
      if (client.in.size() > kMaxLine) {
        drop(fd);
        return;
      }
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0 && errno == EINTR) continue;
    drop(fd);  // end of stream or error
    return;
  }
}

void DebugService::onLine(Client& client, const std::string& line) {
  // With exceptions off, bad text parses to a discarded value, which is no object; the answer is
  // then "malformed request" with a null id.
  Json request = Json::parse(line, nullptr, false);
  Json id = request.is_object() && request.contains("id") ? request["id"] : Json(nullptr);
  auto fail = [&](const std::string& text) { sendTo(client, Json{{"id", id}, {"error", {{"message", text}}}}); };
  if (!request.is_object() || !request.contains("method") || !request["method"].is_string()) {
    fail("malformed request");
    return;
  }
  auto it = extensions_.find(request["method"].get<std::string>());
  if (it == extensions_.end()) {
    fail("unknown method");
    return;
  }
  std::optional<std::string> args;
  if (request.contains("params") && request["params"].is_object() && request["params"].contains("args") &&
      request["params"]["args"].is_string())
    args = request["params"]["args"].get<std::string>();
  rt::Task<std::string> task;
  // An extension can fail in two ways: by throwing here, or later through its task, whose result()
  // throws in the callback below. Both become an error answer with the request's id.
  try {
    task = it->second(std::move(args));
  } catch (const std::exception& e) {
    fail(e.what());
    return;
  }
  std::weak_ptr<Client> weak = clients_[client.fd];
  task.onDone([this, weak, task, id] {
    auto c = weak.lock();
    if (!c) {
      task.ignoreError();
      return;
    }
    try {
      sendTo(*c, Json{{"id", id}, {"result", task.result()}});
    } catch (const std::exception& e) {
      sendTo(*c, Json{{"id", id}, {"error", {{"message", e.what()}}}});
    }
  });
}

void DebugService::registerExtension(const std::string& name, Extension extension) {
  extensions_[name] = std::move(extension);
}

void DebugService::postEvent(const std::string& name, const Json& data) {
  Json event{{"event", name}, {"data", data}};
  // sendTo can erase a client, which would invalidate an iterator over the map; hence the copied
  // numbers and the fresh lookup for each.
  std::vector<int> fds;
  for (const auto& [fd, _] : clients_) fds.push_back(fd);
  for (int fd : fds)
    if (auto it = clients_.find(fd); it != clients_.end()) sendTo(*it->second, event);
}

void DebugService::sendTo(Client& client, const Json& message) {
  // Replacing invalid UTF-8 keeps dump from throwing. Line breaks inside strings are escaped, so
  // the newline added below is the only one in the message.
  client.out += message.dump(-1, ' ', false, Json::error_handler_t::replace);
  client.out += '\n';
  // Counts the new message together with older unsent output, before trying to send: a single text
  // above 16 MiB ends the connection even if the peer keeps reading.
  if (client.out.size() > kMaxPending) {
    drop(client.fd);
    return;
  }
  if (!flush(client)) {
    drop(client.fd);
    return;
  }
  if (!client.out.empty() && !client.writeSource) {
    int fd = client.fd;
    client.writeSource = watchFd(fd, G_IO_OUT, [this, fd] {
      auto it = clients_.find(fd);
      if (it == clients_.end()) return false;
      auto& c = *it->second;
      if (!flush(c)) {
        drop(fd);
        return false;
      }
      if (!c.out.empty()) return true;
      // Done: let the source go; the client forgets it without destroying it twice.
      g_source_unref(c.writeSource);
      c.writeSource = nullptr;
      return false;
    });
  }
}

// False means the connection is broken. True means all was sent or the socket is full: if 10 bytes
// wait and send takes 6 before EAGAIN, 4 stay in the buffer and sendTo sets up a write source for
// them.
bool DebugService::flush(Client& client) {
  while (!client.out.empty()) {
    ssize_t n = ::send(client.fd, client.out.data(), client.out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      client.out.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

}  // namespace zelvat
