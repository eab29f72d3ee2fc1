#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  // A test program ends as the program does (exitNow): HTTP transfers run on
  // detached threads and may still be in TLS when the last test ends, and
  // static destructors and atexit handlers (OpenSSL's cleanup among them)
  // would free what they are using.
  std::fflush(nullptr);
  std::_Exit(status);
}
