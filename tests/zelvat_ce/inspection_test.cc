// The inspection service: off without the developer switch; with it, a
// local tool on a private Unix socket lists boxes, frames and values.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>

#include "isolate_test_util.h"
#include "zelvat_ce/connect/debug_service.h"
#include "zelvat_ce/connect/zelvat_connect.h"

using namespace zelvat;
using zelvat_test::StorageWorkerTest;

namespace {

// Drives the inspection service from both ends: client workers open and change a box through the
// storage worker, while the test thread plays the tool as a plain blocking socket client. The
// switch and the runtime folder are environment variables, so each test settles them before it
// spawns its worker. Answers and change events share one stream, so the tool picks the line it
// wants with a predicate. Values come back in encoded form and are compared as bytes.
constexpr const char* kConfig = "config";

// Key and value are taken by value, so the coroutine frame owns them across the suspension in
// openBox(); references to the caller's temporaries would dangle by the time of the put.
rt::Task<void> putValue(std::string key, Value value) {
  auto box = co_await IsolatedZelvat().openBox(std::string(kConfig));
  co_await box->put(Key(key), value);
}

// A tool's side of the socket: one Json text per line, with a bounded wait.
class Tool {
 public:
  explicit Tool(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    // An ASSERT cannot stand in a constructor, so the outcome is kept for the test to check before
    // its first request.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Tool() { ::close(fd_); }
  bool connected() const { return connected_; }
  void send(const Json& request) {
    // dump() without an indent writes one line and escapes newlines inside strings, so the newline
    // added here is the only one and marks the end of the request.
    std::string line = request.dump() + "\n";
    ASSERT_EQ(::write(fd_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // The next line that satisfies `match`, skipping others.
  Json next(const std::function<bool(const Json&)>& match) {
    // One read may bring several lines or part of one, so complete lines in the buffer are used up
    // before polling again. Lines that do not match are dropped for good: waiting for an answer
    // also discards an event that came ahead of it. The five seconds bound a single wait for
    // bytes, not the whole call.
    for (;;) {
      auto pos = buffer_.find('\n');
      if (pos != std::string::npos) {
        Json j = Json::parse(buffer_.substr(0, pos));
        buffer_.erase(0, pos + 1);
        if (match(j)) return j;
        continue;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) throw std::runtime_error("no answer from the inspection service");
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("inspection service closed the connection");
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }
  // Arguments and results are Json texts inside Json, hence the dump() on the way out and the
  // second parse on the way in: a list arrives as {"id":1,"result":"{\"result\":[\"config\"]}"}.
  // An error answer is returned whole, so callers look for its "error" member.
  Json request(int id, const std::string& method, std::optional<Json> args = std::nullopt) {
    Json r{{"id", id}, {"method", method}, {"params", Json::object()}};
    if (args) r["params"]["args"] = args->dump();
    send(r);
    Json answer = next([id](const Json& j) { return j.contains("id") && j["id"] == id; });
    if (answer.contains("error")) return answer;
    return Json::parse(answer["result"].get<std::string>())["result"];
  }

 private:
  int fd_;
  bool connected_ = false;
  std::string buffer_;
};

std::vector<uint8_t> bytesOf(const Json& j) { return bytesFromJson(Json::binary(j["bytes"].get<std::vector<uint8_t>>())); }

class InspectionTest : public StorageWorkerTest {
 protected:
  void TearDown() override {
    // The workers are stopped first, so none of them can still read the environment while it
    // changes.
    StorageWorkerTest::TearDown();
    ::unsetenv("SOFTPHONE_DEV_INSPECTION");
  }
  TempHome home;  // a private XDG_RUNTIME_DIR below
};

}  // namespace

TEST_F(InspectionTest, OffByDefaultThereIsNoService) {
  ::unsetenv("SOFTPHONE_DEV_INSPECTION");
  auto w = worker("main");
  init(w);
  awaitOn(w, [] { return putValue("k", Value(1)); });
  EXPECT_FALSE(runOn(w, [] { return DebugService::current() != nullptr; }));
  // The box is known to the worker's registry, but nothing listens anywhere.
  EXPECT_EQ(runOn(w, [] { return ZelvatConnect::current().boxNames(); }), std::vector<std::string>{"config"});
}

// The switch is on here, so only the folder can keep the service away: 0755 lets group and others
// enter. The explicit chmod makes that mode independent of the umask.
TEST_F(InspectionTest, RefusesAFolderOthersCanEnter) {
  auto runtime = home.root() / "runtime-open";
  std::filesystem::create_directories(runtime);
  ::chmod(runtime.c_str(), 0755);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  ::setenv("SOFTPHONE_DEV_INSPECTION", "1", 1);
  auto w = worker("main");
  EXPECT_FALSE(runOn(w, [] { return DebugService::current() != nullptr; }));
}

TEST_F(InspectionTest, ToolListsBoxesFramesValuesAndFollowsChanges) {
  auto runtime = home.root() / "runtime";
  std::filesystem::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  ::setenv("SOFTPHONE_DEV_INSPECTION", "1", 1);
  auto w = worker("main");
  init(w);
  awaitOn(w, [] { return putValue("secret", Value("s3cr3t")); });
  std::string path = runOn(w, [] { return DebugService::current()->socketPath(); });
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits; 0600 leaves the socket to its owner.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Tool tool(path);
  ASSERT_TRUE(tool.connected());
  EXPECT_EQ(tool.request(1, "ext.zelvat_ce.listBoxes"), Json::array({"config"}));

  Json frames = tool.request(2, "ext.zelvat_ce.getBoxFrames", Json{{"name", "config"}});
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["key"], "secret");
  EXPECT_EQ(frames[0]["lazy"], false);
  EXPECT_EQ(bytesOf(frames[0]["value"]), encodeValue(Value("s3cr3t"), TypeRegistryImpl()));
  // A missing box gives an empty list here and null from loadValue, while an unknown method gives
  // an error.
  EXPECT_EQ(tool.request(3, "ext.zelvat_ce.getBoxFrames", Json{{"name", "nope"}}), Json::array());

  Json value = tool.request(4, "ext.zelvat_ce.loadValue", Json{{"name", "config"}, {"key", "secret"}});
  EXPECT_EQ(bytesOf(value), encodeValue(Value("s3cr3t"), TypeRegistryImpl()));
  EXPECT_TRUE(tool.request(5, "ext.zelvat_ce.loadValue", Json{{"name", "nope"}, {"key", "x"}}).is_null());
  EXPECT_TRUE(tool.request(6, "ext.zelvat_ce.nothing").contains("error"));

  // listBoxes subscribed the box: a change is posted as an event.
  awaitOn(w, [] { return putValue("other", Value(2)); });
  Json event = tool.next([](const Json& j) { return j.value("event", "") == "ext.zelvat_ce.boxEvent"; });
  EXPECT_EQ(event["data"]["box"], "config");
  EXPECT_EQ(event["data"]["frame"]["key"], "other");
  EXPECT_EQ(event["data"]["frame"]["lazy"], false);
  EXPECT_EQ(event["data"]["frame"]["deleted"], false);

  // A broken line gets an error answer and the service goes on.
  tool.send(Json("not a request"));
  // The text sent is valid Json but no object, so it has no id, and its answer can be recognised
  // only by the "error" member.
  EXPECT_TRUE(tool.next([](const Json& j) { return j.contains("error"); }).contains("error"));
  EXPECT_EQ(tool.request(7, "ext.zelvat_ce.listBoxes"), Json::array({"config"}));
}
