/*
 * Shows one log view per worker behind a drop-down. Each view passes its buttons and selection
 * state to a model and rebuilds its text when the model reports a change. Notices are gathered
 * into one idle redraw while the view is mapped; otherwise the view is marked stale and redrawn
 * after mapping. The page owns the context and the tab controller the views work with, so its
 * destructor takes the children down first.
 */
#include "views/log_page/log_page_view.h"

#include <glibmm/main.h>

#include "helper/file_helper.h"
#include "l10n/s.h"
#include "ui/app_colors.h"
#include "views/elements/helper_views.h"
#include "views/widget_names.h"

namespace {

Gtk::Button* iconButton(const char* icon, const std::string& tooltip) {
  auto* button = Gtk::manage(new Gtk::Button());
  button->set_image_from_icon_name(icon, Gtk::ICON_SIZE_BUTTON);
  button->set_relief(Gtk::RELIEF_NONE);
  setIconButtonText(*button, tooltip);
  return button;
}

}  // namespace

LogPagePlatform LogPagePlatform::desktop() {
  LogPagePlatform platform;
  platform.chooseSavePath = [](const std::string& proposed, std::function<void(std::optional<std::string>)> done) {
    selectSavePath(proposed, std::move(done));
  };
  return platform;
}

LogView::LogView(ViewContext& context, IsolateId worker, LogPagePlatform platform)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 4), model_(context, worker, std::move(platform)) {
  const S& texts = context.texts();
  auto* header = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 4));
  nameWidget(file_, name("file"));
  file_.set_xalign(0);
  file_.set_ellipsize(Pango::ELLIPSIZE_MIDDLE);
  header->pack_start(file_, Gtk::PACK_EXPAND_WIDGET);
  auto* clear = iconButton("user-trash-symbolic", texts.clear());
  nameWidget(*clear, name("clear"));
  clear->signal_clicked().connect([this] { rt::Task<void> cleared = model_.clear(); });
  header->pack_start(*clear, Gtk::PACK_SHRINK);
  if (model_.showsRefresh()) {
    auto* refresh = iconButton("view-refresh-symbolic", texts.refresh());
    nameWidget(*refresh, name("refresh"));
    refresh->signal_clicked().connect([this] { rt::Task<void> asked = model_.refresh(); });
    header->pack_start(*refresh, Gtk::PACK_SHRINK);
  }
  auto* save = iconButton("document-save-symbolic", texts.saveAs());
  nameWidget(*save, name("save"));
  save->signal_clicked().connect([this] { rt::Task<void> saved = model_.save(); });
  header->pack_start(*save, Gtk::PACK_SHRINK);
  pack_start(*header, Gtk::PACK_SHRINK);

  // A read-only text view: lines can be selected and copied across lines.
  nameWidget(text_, name("lines"));
  // Read as the log it shows (the drop-down's words above it).
  switch (worker) {
    case IsolateId::main: nameForReaders(text_, texts.mainLog()); break;
    case IsolateId::pj: nameForReaders(text_, texts.sipLog()); break;
    case IsolateId::callkeep: nameForReaders(text_, texts.mainBgLog()); break;
  }
  text_.set_editable(false);
  text_.set_cursor_visible(false);
  text_.set_monospace(true);
  text_.set_wrap_mode(Gtk::WRAP_WORD_CHAR);
  auto buffer = text_.get_buffer();
  // Left without a colour here: redraw() sets it from the current theme each time, while the
  // warning colour is fixed.
  buffer->create_tag("error");
  buffer->create_tag("warning")->property_foreground_rgba() = [] {
    Gdk::RGBA orange;
    // Channels have 16 bits, and multiplying by 257 repeats the byte: 0xFB becomes 0xFBFB, so 0xFF
    // would reach the full 0xFFFF.
    orange.set_rgba_u(0xFB * 257, 0x8C * 257, 0x00);
    return orange;
  }();
  buffer->property_has_selection().signal_changed().connect(
      [this] { model_.setSelectionActive(text_.get_buffer()->get_has_selection()); });
  scroll_.add(text_);
  pack_start(scroll_, Gtk::PACK_EXPAND_WIDGET);

  // Registered before open(), so that a change reported while opening is not missed.
  model_.registerVoid({this}, [this] { scheduleRedraw(); });
  signal_map().connect([this] {
    if (stale_) scheduleRedraw();
  });
  model_.open();
  // Called directly, because scheduleRedraw() would merely mark the still unmapped view as stale.
  redraw();
}

LogView::~LogView() {
  *alive_ = false;
  // The key must equal the one given to registerVoid().
  model_.deregister({this});
}

// For the pj worker, "save" gives "log.pj.save".
std::string LogView::name(const std::string& element) const {
  return std::string("log.") + isolateIdName(model_.worker()) + "." + element;
}

// Many changes in a burst give one redraw, after the loop has served them.
void LogView::scheduleRedraw() {
  if (!get_mapped()) {
    stale_ = true;
    return;
  }
  if (redrawQueued_) return;
  redrawQueued_ = true;
  std::weak_ptr<bool> alive = alive_;
  Glib::signal_idle().connect_once([this, alive] {
    // connect_once gives no connection to cut, so the callback itself checks that the view still
    // exists.
    if (!alive.lock() || !*alive.lock()) return;
    // Cleared before redrawing, so a change arriving from then on can queue another redraw.
    redrawQueued_ = false;
    redraw();
  });
}

// Rebuilds the whole text from the model's lines, which also drops a selection in the old text.
void LogView::redraw() {
  stale_ = false;
  redraws_++;
  file_.set_text(model_.fileName().value_or(""));
  auto buffer = text_.get_buffer();
  buffer->get_tag_table()->lookup("error")->property_foreground_rgba() =
      Gdk::RGBA(Calors::current().scheme().error.css());
  buffer->set_text("");
  bool first = true;
  for (const auto& line : model_.lines()) {
    // The newline goes before every line but the first, so the text does not end in an empty line:
    // "a" and "b" give "a\nb".
    const std::string text = first ? line : "\n" + line;
    first = false;
    switch (logLineColor(line)) {
      case LogLineColor::normal: buffer->insert(buffer->end(), text); break;
      case LogLineColor::error: buffer->insert_with_tag(buffer->end(), text, "error"); break;
      case LogLineColor::warning: buffer->insert_with_tag(buffer->end(), text, "warning"); break;
    }
  }
}

LogPageView::LogPageView(LogPagePlatform platform) : Gtk::Box(Gtk::ORIENTATION_VERTICAL) {
  nameWidget(*this, "log.page");
  const S& texts = context_.texts();
  std::vector<Gtk::Widget*> widgets;
  // This order must match the titles given to the tab widget, the indexes in view() and the count
  // of 3 in tabs_.
  for (IsolateId worker : {IsolateId::main, IsolateId::pj, IsolateId::callkeep}) {
    auto* view = Gtk::manage(new LogView(context_, worker, platform));
    views_.push_back(view);
    widgets.push_back(view);
  }
  Gtk::Widget* tabs = buildComboBoxTabWidget(&tabs_, [this] { queue_draw(); }, widgets,
                                             {texts.mainLog(), texts.sipLog(), texts.mainBgLog()});
  pack_start(*tabs, Gtk::PACK_EXPAND_WIDGET);
}

LogPageView::~LogPageView() {
  context_.setMounted(false);
  // The tab page listens to the controller, a member that goes before the
  // box's children would.
  for (Gtk::Widget* child : get_children()) remove(*child);
}

LogView& LogPageView::view(IsolateId worker) {
  switch (worker) {
    case IsolateId::main: return *views_[0];
    case IsolateId::pj: return *views_[1];
    case IsolateId::callkeep: return *views_[2];
  }
  // Reached just for a value outside the enumeration; falls back to the main log.
  return *views_[0];
}
