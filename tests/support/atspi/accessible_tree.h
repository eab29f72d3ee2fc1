#pragma once
// A running program's accessibility tree as a screen reader reads it: the
// output of softphone_atspi_tree (atspi_tree.cc), run in a process of its
// own over the accessibility bus. A program under test in this process must
// keep its main loop running meanwhile (it answers the reader's calls):
// run the command beside it, e.g. with std::async and UiHarness::waitFor.
//
//   auto tree = parseAccessibleTree(commandOutput(atspiTreeCommand(getpid())));
//   const AccessibleNode* dial = showingWithId(tree, "dialpad.ok");
#include <sys/types.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

// A place on the screen, in the program's own (logical) pixels.
struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  int right() const { return x + width; }
  int bottom() const { return y + height; }
  // Whether `inner` lies whole inside this one.
  bool holds(const ScreenRect& inner) const {
    return inner.x >= x && inner.y >= y && inner.right() <= right() && inner.bottom() <= bottom();
  }
  std::string text() const {
    return std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" + std::to_string(y);
  }
};

struct AccessibleNode {
  int depth = 0;
  std::string role;  // "push button", "dialog", "combo box", ...
  std::string id;    // the accessible id: the widget's name
  std::string name;
  std::vector<std::string> states;   // "showing", "sensitive", "enabled", "focusable", ...
  std::vector<std::string> actions;  // "click", ...
  std::optional<ScreenRect> extents;  // where it is on the screen

  bool has(const std::string& state) const { return std::find(states.begin(), states.end(), state) != states.end(); }
};

// The reader's command line (stdout: the tree; --do: runs an action).
inline std::string atspiTreeCommand(pid_t pid, const std::string& arguments = "") {
  return std::string("timeout 60 ") + SOFTPHONE_ATSPI_TREE + " " + std::to_string(pid) +
         (arguments.empty() ? "" : " " + arguments);
}

// A reader built on libatspi, as orca and accerciser are (pyatspi_reader.py):
// it walks every application's whole tree once, reading what such readers
// read of each object (role, name, states, relations, attributes, actions,
// text, extents). Prints "walks <n> objects <n> events <n>".
inline std::string pyatspiReaderCommand() {
  return std::string("timeout 60 /usr/bin/python3 ") + SOFTPHONE_PYATSPI_READER + " --once";
}

inline std::vector<AccessibleNode> parseAccessibleTree(const std::string& output) {
  std::vector<AccessibleNode> nodes;
  std::istringstream lines(output);
  std::string line;
  auto split = [](const std::string& text, char by) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, by)) parts.push_back(part);
    if (!text.empty() && text.back() == by) parts.push_back("");
    return parts;
  };
  while (std::getline(lines, line)) {
    auto fields = split(line, '\t');
    if (fields.size() < 6) continue;
    AccessibleNode node;
    node.depth = std::stoi(fields[0]);
    node.role = fields[1];
    node.id = fields[2];
    node.name = fields[3];
    if (!fields[4].empty()) node.states = split(fields[4], ',');
    if (!fields[5].empty()) node.actions = split(fields[5], ',');
    if (fields.size() > 6) {
      const auto numbers = split(fields[6], ',');
      if (numbers.size() == 4) {
        node.extents = ScreenRect{std::stoi(numbers[0]), std::stoi(numbers[1]), std::stoi(numbers[2]),
                                  std::stoi(numbers[3])};
      }
    }
    nodes.push_back(std::move(node));
  }
  return nodes;
}

// The showing objects with that accessible id.
inline std::vector<const AccessibleNode*> allShowingWithId(const std::vector<AccessibleNode>& tree,
                                                          const std::string& id) {
  std::vector<const AccessibleNode*> found;
  for (const auto& node : tree) {
    if (node.id == id && node.has("showing")) found.push_back(&node);
  }
  return found;
}

inline const AccessibleNode* showingWithId(const std::vector<AccessibleNode>& tree, const std::string& id) {
  auto found = allShowingWithId(tree, id);
  return found.empty() ? nullptr : found.front();
}
