#pragma once
// GTK's accessibles of labels, buttons, toggle and check-menu items,
// entries, expanders, icon views and windows give no state set at all once
// their widget is gone. A screen reader's bridge keeps the objects it has
// handed out (and its cache) a while longer than the widgets of a view
// rebuilt meanwhile (the dial screen left for a ringing call), and every
// read of such an object then prints toolkit CRITICALs and frees a state
// set it never held. After this call they answer as every other widget's
// accessible does: "defunct". Call once, on the GTK thread, before windows
// are built (accessible classes made later inherit it).
namespace elements {

void answerDefunctAccessibles();

}  // namespace elements
