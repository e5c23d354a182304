// The CPU profile of -profile: the process sampled 100 times a second of
// CPU time while the profile lives; when it ends, the file gets one line
// per code location with the number of samples that fell there, most
// frequent first, in the form
//
//   # kiv-oa CPU profile: 412 samples, 10 ms each
//   # samples percent location
//       120  29.1% kiv-oa+0x1a2b3c oa::LState::Execute()
//
// The location is the module and offset (for addr2line) and, where the
// module exports it, the symbol. One profile per process at a time.
#pragma once

#include <memory>
#include <string>

#include "common/core/result.h"
#include "common/core/uniquefd.h"

namespace oa::cli {

class CpuProfile {
 public:
  // Creates (truncates) the file and starts sampling. The error is the
  // system's text for the file ("open <path>: <reason>").
  static core::Result<std::unique_ptr<CpuProfile>> Start(const std::string& path);
  // Stops sampling and writes the profile.
  ~CpuProfile();
  CpuProfile(const CpuProfile&) = delete;
  CpuProfile& operator=(const CpuProfile&) = delete;

 private:
  explicit CpuProfile(int fd) : fd_(fd) {}
  core::UniqueFd fd_;
};

}  // namespace oa::cli
