#include "ui/main_page_link.h"

AnimationController& MainPageLink::animation() const {
  thread_local StillAnimation still;
  return vmbAnimation ? *vmbAnimation : still;
}

MainPageLink& mainPageLink() {
  thread_local MainPageLink link;
  return link;
}
