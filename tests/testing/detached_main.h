// The main of test programs that start the application service, directly or through serve. Its
// background threads are detached and live as long as the process, as they do under `serve`;
// a normal return would run static destructors under them, so the program ends the way `serve`
// does: flush, then leave without destructors.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  std::fflush(nullptr);
  std::_Exit(rc);
}
