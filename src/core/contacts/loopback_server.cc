/*
 * Runs a small HTTP server on the IPv4 loopback address until one request brings the login's
 * answer. bind() creates the server, registers the handler and tries the ports in order; the
 * handler checks the request, sends the page and completes the answer. Impl and LoopbackServer
 * hold copies of one completer, so both the handler and close() can end the same wait. Both do so
 * through the worker's microtask queue when the thread has a worker.
 */
#include "contacts/loopback_server.h"

#include <libsoup/soup.h>

#include "runtime/worker.h"

namespace contacts {
namespace {

// The waiting login resumes on a later turn: never inside the server's own
// callback or close(), which it ends by closing the server.
void later(std::function<void()> job) {
  if (auto* worker = rt::Worker::current()) {
    worker->queueMicrotask(std::move(job));
  } else {
    job();
  }
}

}  // namespace

struct LoopbackServer::Impl {
  SoupServer* server = nullptr;
  std::string state;
  PageFn page;
  rt::Completer<Answer> answer;
  bool answered = false;

  static void handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    auto param = [query](const char* name) -> std::optional<std::string> {
      if (!query) return std::nullopt;
      auto* value = static_cast<const char*>(g_hash_table_lookup(query, name));
      return value ? std::optional<std::string>(value) : std::nullopt;
    };
    bool isGet = g_strcmp0(soup_server_message_get_method(msg), "GET") == 0;
    auto state = param("state");
    // Another program or page cannot end the login: no state, no answer.
    if (!isGet || g_strcmp0(path, "/") != 0 || !state || *state != self->state || self->answered) {
      soup_server_message_set_status(msg, SOUP_STATUS_NOT_FOUND, nullptr);
      return;
    }
    Answer answer{param("code"), param("error")};
    // An empty "code" counts as none, so "/?code=&state=s" gets the page for a failed login.
    if (answer.code && answer.code->empty()) answer.code.reset();
    std::string body = self->page(answer.code.has_value());
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
    // `body` dies with this call, so libsoup has to take a copy.
    soup_server_message_set_response(msg, "text/html; charset=utf-8", SOUP_MEMORY_COPY, body.data(), body.size());
    self->answered = true;
    later([completer = self->answer, answer] { completer.complete(answer); });
  }
};

std::unique_ptr<LoopbackServer> LoopbackServer::bind(const std::vector<int>& ports, std::string state, PageFn page,
                                                     const PortReport& report) {
  std::unique_ptr<LoopbackServer> result(new LoopbackServer());
  result->impl_ = std::make_unique<Impl>();
  Impl& impl = *result->impl_;
  impl.state = std::move(state);
  impl.page = std::move(page);
  impl.answer = result->answer_;
  impl.server = soup_server_new(nullptr, nullptr);
  // The handler gets a raw pointer to Impl. It stays valid when the unique_ptr is handed on, and
  // close() drops the server before Impl is destroyed.
  soup_server_add_handler(impl.server, nullptr, &Impl::handle, &impl, nullptr);
  for (int port : ports) {
    GError* error = nullptr;
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* address = g_inet_socket_address_new(loopback, static_cast<guint16>(port));
    bool ok = soup_server_listen(impl.server, address, static_cast<SoupServerListenOptions>(0), &error);
    g_object_unref(address);
    g_object_unref(loopback);
    if (error) g_error_free(error);
    if (report) report(port, ok);
    if (ok) {
      result->port_ = port;
      return result;
    }
  }
  // Destroying `result` here also closes the server that found no port.
  return nullptr;
}

void LoopbackServer::close() {
  if (impl_ && impl_->server) {
    soup_server_disconnect(impl_->server);
    g_object_unref(impl_->server);
    impl_->server = nullptr;
  }
  if (impl_) impl_->answered = true;
  answer_.task().ignoreError();
  later([completer = answer_] { completer.completeError(std::make_exception_ptr(LoopbackClosed())); });
}

LoopbackServer::~LoopbackServer() { close(); }

}  // namespace contacts
