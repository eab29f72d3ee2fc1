/*
 * Gives CallActionButtons a buildPad() with an empty body: it adds nothing.
 */
#include "views/call_screens/call_action_buttons_view.h"

namespace call_screens {

void CallActionButtons::buildPad() {}

}  // namespace call_screens
