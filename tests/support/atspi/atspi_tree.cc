// Reads a running program's accessibility tree over AT-SPI, as a screen
// reader does (its own process, the desktop's accessibility bus), and
// prints one line per object, children after their parent:
//
//   <depth> TAB <role> TAB <accessible id> TAB <name> TAB <states> TAB <actions> TAB <extents>
//
// states and actions comma-separated (state nicks: "showing", "sensitive",
// ...); tabs and line breaks inside a name are written "\t" and "\n";
// extents "x,y,width,height" on the screen, as the program reports them
// (empty for an object without a place).
//
//   softphone_atspi_tree <pid> [--do <accessible id> <action>]
//   softphone_atspi_tree --listen <seconds>
//
// --do runs the action (for example "click") of the first showing object
// with that id instead of printing. --listen only listens to every
// program's events for that long, as a screen reader always does (the
// programs then tell their changes). The program is waited for on the bus
// for at most 20 s. Exit status: 0 done, 2 no such program, 3 no such
// object or action, 1 wrong use.
#include <atspi/atspi.h>
#include <gio/gio.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

// The protocol itself over GDBus, not libatspi's calls: libatspi handles
// the program's events inside its waits for answers, and a handler's own
// call then deadlocks libdbus. Only libatspi's state names are used.
namespace {

constexpr int kCallMs = 10000;
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";

struct Ref {
  std::string bus;
  std::string path;
};

GDBusConnection* a11yBus = nullptr;

GVariant* call(const Ref& ref, const char* interface, const char* method, GVariant* args, const char* type) {
  return g_dbus_connection_call_sync(a11yBus, ref.bus.c_str(), ref.path.c_str(), interface, method, args,
                                     type ? G_VARIANT_TYPE(type) : nullptr, G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr,
                                     nullptr);
}

// A property's value (reply "(v)" unpacked), null when it cannot be read.
GVariant* property(const Ref& ref, const char* interface, const char* name) {
  GVariant* reply = call(ref, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, name), "(v)");
  if (!reply) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

std::string escaped(const char* text) {
  std::string out;
  for (const char* c = text ? text : ""; *c; ++c) {
    if (*c == '\t') {
      out += "\\t";
    } else if (*c == '\n') {
      out += "\\n";
    } else {
      out += *c;
    }
  }
  return out;
}

std::string stringProperty(const Ref& ref, const char* name) {
  GVariant* value = property(ref, kAccessible, name);
  if (!value) return "";
  std::string out = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ? escaped(g_variant_get_string(value, nullptr)) : "";
  g_variant_unref(value);
  return out;
}

std::string stringReply(const Ref& ref, const char* interface, const char* method) {
  GVariant* reply = call(ref, interface, method, nullptr, "(s)");
  if (!reply) return "";
  const gchar* text = nullptr;
  g_variant_get(reply, "(&s)", &text);
  std::string out = escaped(text);
  g_variant_unref(reply);
  return out;
}

std::vector<AtspiStateType> statesOf(const Ref& ref) {
  std::vector<AtspiStateType> states;
  GVariant* reply = call(ref, kAccessible, "GetState", nullptr, "(au)");
  if (!reply) return states;
  GVariantIter* words = nullptr;
  g_variant_get(reply, "(au)", &words);
  guint32 word = 0;
  for (int w = 0; g_variant_iter_next(words, "u", &word); ++w) {
    for (int bit = 0; bit < 32; ++bit) {
      if (word & (1u << bit)) states.push_back(static_cast<AtspiStateType>(w * 32 + bit));
    }
  }
  g_variant_iter_free(words);
  g_variant_unref(reply);
  return states;
}

std::string stateNames(const std::vector<AtspiStateType>& states) {
  auto* type = static_cast<GEnumClass*>(g_type_class_ref(ATSPI_TYPE_STATE_TYPE));
  std::string out;
  for (AtspiStateType state : states) {
    GEnumValue* value = g_enum_get_value(type, state);
    if (value) out += (out.empty() ? "" : ",") + std::string(value->value_nick);
  }
  g_type_class_unref(type);
  return out;
}

bool showing(const Ref& ref) {
  for (AtspiStateType state : statesOf(ref)) {
    if (state == ATSPI_STATE_SHOWING) return true;
  }
  return false;
}

bool implements(const Ref& ref, const char* interface) {
  GVariant* reply = call(ref, kAccessible, "GetInterfaces", nullptr, "(as)");
  if (!reply) return false;
  GVariantIter* names = nullptr;
  g_variant_get(reply, "(as)", &names);
  bool found = false;
  const gchar* name = nullptr;
  while (!found && g_variant_iter_next(names, "&s", &name)) found = std::strcmp(name, interface) == 0;
  g_variant_iter_free(names);
  g_variant_unref(reply);
  return found;
}

// The names of the object's actions, in order (the toolkit's own, not the
// localized ones); none without the interface.
std::vector<std::string> actionsOf(const Ref& ref) {
  std::vector<std::string> names;
  if (!implements(ref, "org.a11y.atspi.Action")) return names;
  GVariant* count = property(ref, "org.a11y.atspi.Action", "NActions");
  if (!count) return names;
  const gint n = g_variant_is_of_type(count, G_VARIANT_TYPE_INT32) ? g_variant_get_int32(count) : 0;
  g_variant_unref(count);
  for (gint i = 0; i < n; ++i) {
    GVariant* reply = call(ref, "org.a11y.atspi.Action", "GetName", g_variant_new("(i)", i), "(s)");
    if (!reply) break;
    const gchar* name = nullptr;
    g_variant_get(reply, "(&s)", &name);
    names.push_back(escaped(name));
    g_variant_unref(reply);
  }
  return names;
}

// Where the object is on the screen, as a reader asks to follow the focus
// or to click it: "x,y,width,height", empty where it has no place.
std::string extentsOf(const Ref& ref) {
  // Asked of an object without the interface, the toolkit's bridge complains.
  if (!implements(ref, "org.a11y.atspi.Component")) return "";
  GVariant* reply = call(ref, "org.a11y.atspi.Component", "GetExtents", g_variant_new("(u)", ATSPI_COORD_TYPE_SCREEN),
                         "((iiii))");
  if (!reply) return "";
  gint x = 0, y = 0, width = 0, height = 0;
  g_variant_get(reply, "((iiii))", &x, &y, &width, &height);
  g_variant_unref(reply);
  return std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(width) + "," + std::to_string(height);
}

std::vector<Ref> childrenOf(const Ref& ref) {
  std::vector<Ref> children;
  GVariant* reply = call(ref, kAccessible, "GetChildren", nullptr, "(a(so))");
  if (!reply) return children;
  GVariantIter* refs = nullptr;
  g_variant_get(reply, "(a(so))", &refs);
  const gchar* bus = nullptr;
  const gchar* path = nullptr;
  while (g_variant_iter_next(refs, "(&s&o)", &bus, &path)) children.push_back({bus, path});
  g_variant_iter_free(refs);
  g_variant_unref(reply);
  return children;
}

// Objects visited at most: a runaway tree ends the walk, not the test.
constexpr int kMaxObjects = 50000;

void print(const Ref& ref, int depth, int& count) {
  if (++count > kMaxObjects) return;
  std::string actions;
  for (const auto& name : actionsOf(ref)) actions += (actions.empty() ? "" : ",") + name;
  // What a reader asks of every object it meets: also its relations
  // ("labelled by") and attributes, whose answers are not printed.
  for (const char* method : {"GetRelationSet", "GetAttributes", "GetIndexInParent", "GetLocalizedRoleName"}) {
    if (GVariant* reply = call(ref, kAccessible, method, nullptr, nullptr)) g_variant_unref(reply);
  }
  for (const char* name : {"Parent", "ChildCount", "Description"}) {
    if (GVariant* value = property(ref, kAccessible, name)) g_variant_unref(value);
  }
  std::printf("%d\t%s\t%s\t%s\t%s\t%s\t%s\n", depth, stringReply(ref, kAccessible, "GetRoleName").c_str(),
              stringProperty(ref, "AccessibleId").c_str(), stringProperty(ref, "Name").c_str(),
              stateNames(statesOf(ref)).c_str(), actions.c_str(), extentsOf(ref).c_str());
  for (const Ref& child : childrenOf(ref)) print(child, depth + 1, count);
}

bool findShowing(const Ref& ref, const std::string& id, Ref& found, int& count) {
  if (++count > kMaxObjects) return false;
  if (stringProperty(ref, "AccessibleId") == id && showing(ref)) {
    found = ref;
    return true;
  }
  for (const Ref& child : childrenOf(ref)) {
    if (findShowing(child, id, found, count)) return true;
  }
  return false;
}

bool doAction(const Ref& app, const std::string& id, const std::string& name) {
  Ref object;
  int count = 0;
  if (!findShowing(app, id, object, count)) return false;
  const auto names = actionsOf(object);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] != name) continue;
    GVariant* reply = call(object, "org.a11y.atspi.Action", "DoAction", g_variant_new("(i)", static_cast<gint>(i)), "(b)");
    if (!reply) return false;
    gboolean done = false;
    g_variant_get(reply, "(b)", &done);
    g_variant_unref(reply);
    return done;
  }
  return false;
}

// A screen reader listens to the programs' events all the time: they then
// tell every change of their trees (objects added and gone, states, names).
void listenToEvents() {
  for (const char* event : {"object:", "window:", "focus:"}) {
    GVariant* reply = g_dbus_connection_call_sync(
        a11yBus, "org.a11y.atspi.Registry", "/org/a11y/atspi/registry", "org.a11y.atspi.Registry", "RegisterEvent",
        g_variant_new("(s@ass)", event, g_variant_new_strv(nullptr, 0), ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallMs,
        nullptr, nullptr);
    if (reply) g_variant_unref(reply);
  }
}

GDBusConnection* connectA11yBus() {
  GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!session) return nullptr;
  GVariant* reply = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                                nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kCallMs,
                                                nullptr, nullptr);
  if (!reply) return nullptr;
  const gchar* address = nullptr;
  g_variant_get(reply, "(&s)", &address);
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_variant_unref(reply);
  return bus;
}

// The root of the program's tree, found among the registry's applications.
bool applicationOf(pid_t pid, Ref& app) {
  for (const Ref& candidate : childrenOf({"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"})) {
    GVariant* reply = g_dbus_connection_call_sync(
        a11yBus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", candidate.bus.c_str()), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr, nullptr);
    if (!reply) continue;
    guint32 owner = 0;
    g_variant_get(reply, "(u)", &owner);
    g_variant_unref(reply);
    if (static_cast<pid_t>(owner) == pid) {
      app = {candidate.bus, "/org/a11y/atspi/accessible/root"};
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--listen") == 0) {
    a11yBus = connectA11yBus();
    if (!a11yBus) return 2;
    listenToEvents();
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[2])));
    g_object_unref(a11yBus);
    return 0;
  }
  if (argc != 2 && !(argc == 5 && std::strcmp(argv[2], "--do") == 0)) {
    std::fprintf(stderr, "use: %s <pid> [--do <accessible id> <action>]\n", argv[0]);
    return 1;
  }
  const pid_t pid = static_cast<pid_t>(std::atol(argv[1]));
  a11yBus = connectA11yBus();
  if (!a11yBus) {
    std::fprintf(stderr, "no accessibility bus\n");
    return 2;
  }
  Ref app;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);;) {
    if (applicationOf(pid, app) || std::chrono::steady_clock::now() > end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (app.bus.empty()) {
    std::fprintf(stderr, "no program with pid %d on the accessibility bus\n", static_cast<int>(pid));
    return 2;
  }
  int status = 0;
  if (argc == 5) {
    status = doAction(app, argv[3], argv[4]) ? 0 : 3;
  } else {
    listenToEvents();
    // A reader built on libatspi first takes the program's whole cache.
    if (GVariant* items = call({app.bus, "/org/a11y/atspi/cache"}, "org.a11y.atspi.Cache", "GetItems", nullptr, nullptr)) {
      g_variant_unref(items);
    }
    int count = 0;
    print(app, 0, count);
  }
  std::fflush(stdout);
  g_object_unref(a11yBus);
  return status;
}
