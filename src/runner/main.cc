#include <unistd.h>

#include <cstdio>

#include "my_application.h"

int main(int argc, char** argv) {
  MyApplication* app = my_application_new();
  int status = g_application_run(G_APPLICATION(app), argc, argv);
  // Dispose stops the runner's threads; the application library's workers
  // may still run, so no static destructors: end here.
  g_object_unref(app);
  std::fflush(nullptr);
  _exit(status);
}
