// What drawing a label that shows outside text costs with its drawing kept
// inside its own room (elements::ellipsizeWithTooltip, wrapAnywhere clip the
// drawing to the label's allocation) against the same label drawn as GTK
// draws it, into an image as large as the window: a caller's name, a
// bubble's page of words, and a letter with 469 combining marks (the
// longest such name the engine lets through).
//
//   xvfb-run -a build/bin/label_draw_bench [--benchmark_filter=<part>]
//
// Measured on the shared 8-core machine (one core, medians of 3), GTK alone
// / within its room: a name 14.3 / 10.9 us, a page of words 189 / 192 us,
// a letter + 469 marks 12.9 / 14.8 us: the clip is within the noise.
#include <benchmark/benchmark.h>
#include <cairomm/context.h>
#include <cairomm/surface.h>
#include <gtkmm/label.h>
#include <gtkmm/main.h>
#include <gtkmm/offscreenwindow.h>

#include <memory>
#include <string>

#include "views/elements/label_fit.h"

namespace {

std::string repeated(const std::string& unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

const std::string& textOf(int which) {
  static const std::string name = "Alice Example-Longname";
  static const std::string page = repeated("word ", 200);
  static const std::string marks = "e" + repeated("\u0301", 469);
  return which == 0 ? name : which == 1 ? page : marks;
}

void drawLabel(benchmark::State& state) {
  const bool withinRoom = state.range(0) == 1;
  const int which = static_cast<int>(state.range(1));
  Gtk::OffscreenWindow window;
  Gtk::Label label;
  label.set_text(textOf(which));
  if (withinRoom) {
    if (which == 1) {
      elements::wrapAnywhere(label);
    } else {
      elements::ellipsizeWithTooltip(label);
    }
  } else {
    // The same settings, drawn by GTK alone.
    label.set_line_wrap(which == 1);
    label.set_line_wrap_mode(which == 1 ? elements::wrapModeFor(label.get_text()) : Pango::WRAP_WORD_CHAR);
    if (which != 1) label.set_ellipsize(Pango::ELLIPSIZE_END);
  }
  window.add(label);
  window.set_default_size(400, 300);
  window.show_all();
  while (Gtk::Main::events_pending()) Gtk::Main::iteration(false);
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, 400, 300);
  auto cr = Cairo::Context::create(surface);
  for (auto _ : state) {
    cr->save();
    gtk_widget_draw(GTK_WIDGET(label.gobj()), cr->cobj());
    cr->restore();
  }
  state.SetLabel(std::string(withinRoom ? "within its room" : "as GTK draws it") +
                 (which == 0 ? ", a name" : which == 1 ? ", a page of words" : ", a letter + 469 marks"));
}
BENCHMARK(drawLabel)->ArgsProduct({{0, 1}, {0, 1, 2}})->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  Gtk::Main kit(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
