#pragma once
// The number selection's view of a worker's calls, on its call repository.
// The selection holder lives as long as its worker and may outlive the
// repository: the owner of the repository detaches the view before it goes.
#include <charconv>
#include <functional>
#include <memory>
#include <string>

#include "call/call_repository.h"
#include "contacts/nr_search.h"

template <typename T>
class RepositoryCallsView : public contacts::CallsView {
 public:
  explicit RepositoryCallsView(CallRepository<T>& repository) : link_(std::make_shared<Link>()) {
    link_->repository = &repository;
  }
  ~RepositoryCallsView() override { detach(); }

  // The repository is going: listeners are removed, the calls count as none.
  void detach() {
    if (!link_->repository) return;
    for (const auto& key : link_->keys) link_->repository->deregister(key);
    link_->keys.clear();
    link_->repository = nullptr;
  }

  size_t visibleCallCount() const override {
    return link_->repository ? link_->repository->getAll(true).size() : 0;
  }

  // A call the repository no longer knows has ended as well.
  bool isDisconnected(const std::string& callId) const override {
    if (!link_->repository) return true;
    std::int64_t id = 0;
    auto [end, error] = std::from_chars(callId.data(), callId.data() + callId.size(), id);
    if (error != std::errc() || end != callId.data() + callId.size()) return true;
    auto call = link_->repository->getCall(id);
    return !call || call->invState == pj::PjInvState::disconnected;
  }

  std::shared_ptr<void> listen(std::function<void()> onChange) override {
    if (!link_->repository) return nullptr;
    auto owner = std::make_shared<char>(0);  // the listener's key
    CallbackKey key{owner.get(), 0};
    link_->keys.push_back(key);
    link_->repository->registerCallback(key, [onChange = std::move(onChange)](const auto&) { onChange(); });
    auto link = link_;
    return std::shared_ptr<void>(nullptr, [link, owner, key](void*) {
      std::erase(link->keys, key);
      if (link->repository) link->repository->deregister(key);
    });
  }

 private:
  struct Link {
    CallRepository<T>* repository = nullptr;
    std::vector<CallbackKey> keys;
  };
  std::shared_ptr<Link> link_;
};
