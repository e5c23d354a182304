// The text report of a validation run: the verbose trace, the summary line,
// one line per warning and per error, and the exit status they give.
#pragma once

#include <ostream>
#include <vector>

#include "validate/types.h"

namespace validate {

// Terminal colour attributes of the WARN and ERROR words.
inline constexpr int kWarnColor = 33;
inline constexpr int kErrorColor = 31;

struct ReportOptions {
  bool verbose = false;   // print each test's name and output messages
  bool color = false;     // the colour switch: level words padded to five characters...
  bool terminal = false;  // ...and wrapped in colour when the output is a terminal
};

class Report {
 public:
  // Prints the report of the results, in their order, to `out`, and keeps
  // their summary messages by level (debug ones are dropped).
  void ProcessResults(const std::vector<Result>& results, const ReportOptions& options, std::ostream& out);

  // 2 with errors, else 1 with warnings, else 0.
  int ExitStatus() const;

  const std::vector<Message>& infos() const { return infos_; }
  const std::vector<Message>& warnings() const { return warnings_; }
  const std::vector<Message>& errors() const { return errors_; }

 private:
  std::vector<Message> infos_;
  std::vector<Message> warnings_;
  std::vector<Message> errors_;
};

}  // namespace validate
