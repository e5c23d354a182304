/*
 * Runs script text on a state and turns whatever happens into plain text a test can compare.
 * RunCapturingOutput wraps RunScript in a capture of standard output. LogRecorder swaps the global
 * log calls for ones that append to the recorder held in a file-level pointer, so it must stay
 * alive while the scripts under test run.
 */
#include "oa/lib/oalib_testenv.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>

#include "oa/api/oaapi_testenv.h"
#include "oa/api/oaload.h"

namespace oa::libtest {

std::string RunScript(LState& L, std::string_view script) {
  const ApiResult<LProc*> loaded = Load(L, script, "t.oa");
  if (!loaded) return "error: " + loaded.Err->Object.get().String();
  return apitest::Results(L, LValue(loaded.Value));
}

Captured RunCapturingOutput(LState& L, std::string_view script) {
  // Text still buffered from earlier would otherwise be flushed into the capture.
  std::fflush(stdout);
  ::testing::internal::CaptureStdout();
  Captured c;
  c.results = RunScript(L, script);
  std::fflush(stdout);
  c.out = ::testing::internal::GetCapturedStdout();
  return c;
}

namespace {

LogRecorder* recorder = nullptr;

void record(char level, std::string_view id, std::initializer_list<std::string_view> kv) {
  std::string line = std::string(1, level) + " " + std::string(id);
  const std::string_view* p = kv.begin();
  // Keys and values alternate; the bound i + 1 drops a last key that has no value.
  for (std::size_t i = 0; i + 1 < kv.size(); i += 2) line += " " + std::string(p[i]) + "=" + std::string(p[i + 1]);
  recorder->records.push_back(line);
}

}  // namespace

// saved_ has to copy the calls before the body replaces them.
LogRecorder::LogRecorder() : saved_(interpLog) {
  recorder = this;
  interpLog = LogCalls{
      [](std::string_view id, std::initializer_list<std::string_view> kv) { record('i', id, kv); },
      [](std::string_view id, std::initializer_list<std::string_view> kv) { record('w', id, kv); },
      [](std::string_view id, std::initializer_list<std::string_view> kv) { record('e', id, kv); },
      [](std::string_view id, std::initializer_list<std::string_view> kv) { record('d', id, kv); },
  };
}

LogRecorder::~LogRecorder() {
  interpLog = saved_;
  recorder = nullptr;
}

}  // namespace oa::libtest
