/*
 * Shows a notice strip while the model has a text for it and hides it otherwise; the button passes
 * a retry to the model, whose change notices lead back to redraw().
 */
#include "views/keyring/keyring_notice_view.h"

#include "views/widget_names.h"

KeyringNoticeView::KeyringNoticeView() : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 12) {
  nameWidget(*this, "keyring.notice");
  nameWidget(text_, "keyring.text");
  nameWidget(retry_, "keyring.retry");
  get_style_context()->add_class("keyring-notice");
  set_border_width(8);
  text_.set_line_wrap(true);
  text_.set_xalign(0);
  text_.set_hexpand(true);
  retry_.set_valign(Gtk::ALIGN_CENTER);
  pack_start(text_, Gtk::PACK_EXPAND_WIDGET);
  pack_end(retry_, Gtk::PACK_SHRINK);
  // Shown only with something to say: the window's show_all must not show it.
  set_no_show_all(true);
  retry_.signal_clicked().connect([this] { model_.tryAgain(); });
  model_.registerVoid({this}, [this] { redraw(); });
  // Sets the first visibility, as no notice has come yet.
  redraw();
}

KeyringNoticeView::~KeyringNoticeView() { model_.deregister({this}); }

void KeyringNoticeView::redraw() {
  const S& texts = S::current();
  const std::string text = model_.text(texts);
  if (text.empty()) {
    hide();
    return;
  }
  text_.set_text(text);
  // The strip's no-show-all setting also keeps show_all from reaching its children, so they are
  // shown one by one.
  text_.show();
  retry_.set_label(texts.keyringTryAgain());
  retry_.set_visible(model_.kind() == KeyringNoticeModel::Kind::unavailable);
  show();
}
