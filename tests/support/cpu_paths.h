// Tests that run on both paths base::HasAVX2 picks between: the AVX2 loops where the CPU has
// them, and the 16-byte and portable loops that CPUs without AVX2 take for a whole run.
//
//   class Base64Paths : public testsupport::CPUPaths {};
//   TEST_P(Base64Paths, ...) { ... }
//   BRIDGE_ON_BOTH_CPU_PATHS(Base64Paths);
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "base/cpu.h"

namespace testsupport {

class CPUPaths : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { base::SetAVX2ForTesting(GetParam()); }
  void TearDown() override { base::SetAVX2ForTesting(true); }
};

inline std::string CPUPathName(const ::testing::TestParamInfo<bool>& info) { return info.param ? "AVX2" : "NoAVX2"; }

}  // namespace testsupport

#define BRIDGE_ON_BOTH_CPU_PATHS(suite) \
  INSTANTIATE_TEST_SUITE_P(CPU, suite, ::testing::Values(true, false), testsupport::CPUPathName)
