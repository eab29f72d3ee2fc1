/*
 * Draws a contact's picture cropped to a circle, over a placeholder. The model supplies the
 * picture and reports changes through the callback registered before its build(); sync() then
 * stores the current pixbuf in front_ and asks for a redraw, and on_draw() paints what it finds
 * there.
 */
#include "views/elements/contacts_avatar_view.h"

#include <gdkmm/general.h>

#include <cmath>
#include <filesystem>

#include "views/widget_names.h"

namespace elements {
namespace {

// One pixbuf serves all avatars. A failed load leaves it null, so the next avatar tries the file
// again.
Glib::RefPtr<Gdk::Pixbuf> placeholderPicture() {
  static Glib::RefPtr<Gdk::Pixbuf> kept;
  if (!kept) {
    try {
      kept = Gdk::Pixbuf::create_from_file(
          (std::filesystem::path(SOFTPHONE_DEFAULT_ASSETS_DIR) / kUnknownCallerAsset).string());
    } catch (const Glib::Error&) {
      // Without the asset the circle stays plain.
    }
  }
  return kept;
}

}  // namespace

ContactsAvatar::ContactsAvatar(contacts::ContactPtr contact, std::optional<double> radius,
                               std::optional<std::string> pictureAddress)
    : model_(std::move(contact), radius, std::move(pictureAddress)), placeholder_(placeholderPicture()) {
  nameWidget(*this, "avatar.picture");
  // Rounded up so that a fractional radius is not cut off: 20.3 asks for 41 pixels.
  int size = static_cast<int>(std::ceil(2 * this->radius()));
  set_size_request(size, size);
  model_.registerVoid({this}, [this] { sync(); });
  model_.build();
  sync();
}

ContactsAvatar::~ContactsAvatar() {
  model_.setMounted(false);
  model_.deregister({this});
}

void ContactsAvatar::update(contacts::ContactPtr contact, std::optional<double> radius,
                            std::optional<std::string> pictureAddress) {
  model_.update(std::move(contact), radius, std::move(pictureAddress));
  int size = static_cast<int>(std::ceil(2 * this->radius()));
  set_size_request(size, size);
  sync();
}

void ContactsAvatar::sync() {
  const Picture& picture = model_.picture();
  // The true takes a reference of its own, so front_ stays valid if the model lets its picture go.
  front_ = picture ? Glib::wrap(picture.get(), true) : Glib::RefPtr<Gdk::Pixbuf>();
  queue_draw();
}

bool ContactsAvatar::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  double r = radius();
  double cx = get_allocated_width() / 2.0;
  double cy = get_allocated_height() / 2.0;
  cr->arc(cx, cy, r, 0, 2 * M_PI);
  cr->clip();
  for (const auto& pixbuf : {placeholder_, front_}) {
    if (!pixbuf) continue;
    // The shorter side fills the circle: at radius 26 a 100 by 200 picture is scaled by 0.52 to 52
    // by 104, and the clip hides 26 above and below.
    double scale = 2 * r / std::min(pixbuf->get_width(), pixbuf->get_height());
    cr->save();
    cr->translate(cx - pixbuf->get_width() * scale / 2, cy - pixbuf->get_height() * scale / 2);
    cr->scale(scale, scale);
    Gdk::Cairo::set_source_pixbuf(cr, pixbuf, 0, 0);
    cr->paint();
    cr->restore();
  }
  return true;
}

}  // namespace elements
