// simfw's calls that real firmware cannot answer are failures of the running test.
#include <gtest/gtest.h>

#include "tests/simfw/simfw.h"

namespace {

const bool kInstalled = [] {
  simfw::SetMisuseReporter([](const std::string &what) { ADD_FAILURE() << what; });
  return true;
}();

}  // namespace
