#pragma once
// A program in a process of its own, read and worked as a screen reader
// does: each read or action runs softphone_atspi_tree (accessible_tree.h).
//
//   ScreenReader reader(program.pid());
//   auto tree = reader.readWhenShowing("callactions.answer");
//   ASSERT_TRUE(reader.act("callactions.answer"));
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "accessible_tree.h"
#include "command_output.h"
#include "worker_test_util.h"

class ScreenReader {
 public:
  explicit ScreenReader(pid_t pid) : pid_(pid) {}

  std::vector<AccessibleNode> read() const { return parseAccessibleTree(commandOutput(atspiTreeCommand(pid_))); }
  // What the reader printed for the object's `action` ("done\n" once it ran).
  std::string actOutput(const std::string& id, const std::string& action = "click") const {
    return commandOutput(atspiTreeCommand(pid_, "--do " + id + " " + action) + " && echo done");
  }
  bool act(const std::string& id, const std::string& action = "click") const {
    return actOutput(id, action) == "done\n";
  }
  // The tree once `holds` accepts it; the last one read after `limit`.
  std::vector<AccessibleNode> readWhen(const std::function<bool(const std::vector<AccessibleNode>&)>& holds,
                                       std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::vector<AccessibleNode> tree;
    waitUntil(
        [&] {
          tree = read();
          return holds(tree);
        },
        limit, std::chrono::milliseconds(300));
    return tree;
  }
  std::vector<AccessibleNode> readWhenShowing(const std::string& id,
                                              std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return readWhen([&](const auto& tree) { return showingWithId(tree, id) != nullptr; }, limit);
  }

 private:
  pid_t pid_;
};
