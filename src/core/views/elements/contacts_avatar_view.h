#pragma once
// The round contact picture ("avatar.picture"): the placeholder, and the
// model's picture in front once loaded.
#include <gdkmm/pixbuf.h>
#include <gtkmm/drawingarea.h>

#include "ui/elements/contacts_avatar.h"

namespace elements {

class ContactsAvatar : public Gtk::DrawingArea {
 public:
  static constexpr double kDefaultRadius = 20;

  ContactsAvatar(contacts::ContactPtr contact, std::optional<double> radius = std::nullopt,
                 std::optional<std::string> pictureAddress = std::nullopt);
  ~ContactsAvatar() override;

  // New arguments for the same place in the view.
  void update(contacts::ContactPtr contact, std::optional<double> radius, std::optional<std::string> pictureAddress);
  ContactsAvatarModel& model() { return model_; }
  // Whether a picture is drawn over the placeholder.
  bool showsPicture() const { return static_cast<bool>(front_); }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  void sync();
  double radius() const { return model_.radius().value_or(kDefaultRadius); }

  ContactsAvatarModel model_;
  Glib::RefPtr<Gdk::Pixbuf> placeholder_;
  Glib::RefPtr<Gdk::Pixbuf> front_;
};

}  // namespace elements
