/*
 * Prints a list of validation results as text and keeps their messages for the exit status. One
 * pass over the results writes the verbose trace and sorts the summary messages by level; the
 * summary line, the message lines and ExitStatus then work from the sorted lists. The lists are
 * added to and not cleared, so the counts cover each call made on the same object, and ExitStatus
 * is 0 until results are processed.
 */
#include "validate/report.h"

#include <algorithm>

#include "common/core/text.h"
#include "common/translate/translate.h"

namespace validate {

namespace {

// Padding comes before the escape codes, so their bytes do not count towards the width: WARN gets
// one blank, inside the coloured part.
std::string levelWord(const Message& m, const ReportOptions& o) {
  std::string word = core::ToUpper(String(m.Level));
  if (!o.color) return word;
  word.resize(std::max<std::size_t>(word.size(), 5), ' ');
  if (!o.terminal) return word;
  const int code = m.Level == MessageLevel::warn ? kWarnColor : kErrorColor;
  return "\x1b[" + std::to_string(code) + "m" + word + "\x1b[0m";
}

}  // namespace

void Report::ProcessResults(const std::vector<Result>& results, const ReportOptions& o, std::ostream& out) {
  for (const auto& r : results) {
    if (o.verbose) {
      // Names and texts are data: written as they are.
      out << r.Test.Name << '\n';
      for (const auto& m : r.Output) out << "  " << m.Text << '\n';
    }
    for (const auto& m : r.Messages) {
      switch (m.Level) {
        case MessageLevel::info: infos_.push_back(m); break;
        case MessageLevel::warn: warnings_.push_back(m); break;
        case MessageLevel::error: errors_.push_back(m); break;
        default: break;
      }
    }
  }
  out << '\n';
  const std::size_t w = warnings_.size(), e = errors_.size();
  if (e == 0 && w == 0) {
    out << translate::T("validate.successSummary") << '\n';
  } else if (e == 0) {
    out << translate::T2("validate.warnSummary", w) << '\n';
  } else if (w == 0) {
    out << translate::T2("validate.errorSummary", e) << '\n';
  } else {
    out << translate::T2("validate.errorWarnSummary", w, e) << '\n';
  }
  // Warnings come first and errors last, whatever order the tests recorded them in.
  for (const auto* list : {&warnings_, &errors_}) {
    for (const auto& m : *list) out << "  " << levelWord(m, o) << ' ' << m.Text << '\n';
  }
  if (!o.verbose && (w > 0 || e > 0)) out << '\n' << translate::T("validate.verboseHint") << '\n';
}

int Report::ExitStatus() const {
  if (!errors_.empty()) return 2;
  if (!warnings_.empty()) return 1;
  return 0;
}

}  // namespace validate
