#include "oa/cli/oarepl.h"

#include <any>

#include "oa/api/oaapi.h"
#include "oa/api/oaload.h"
#include "oa/oap/scanner.h"
#include "xl/xllogr.h"

namespace oa::cli {

namespace {

void prompt(std::FILE* out, const char* text) {
  std::fputs(text, out);
  std::fflush(out);
}

// One line with its line feed. Bytes that end without one still make a
// line, so the last line of piped input runs; only an end before any byte
// is the end of input.
core::Result<std::string> readLine(core::BufReader& in) {
  std::string line;
  for (;;) {
    const int ch = in.ReadByte();
    if (ch < 0) {
      if (in.Failure()) return in.Failure();
      if (line.empty()) return core::Error::New("EOF");
      return line;
    }
    line += static_cast<char>(ch);
    if (ch == '\n') return line;
  }
}

// True for a syntax error the parser met at the end of the text: the
// statement goes on in the next line.
bool endsTooEarly(const ApiError& err) {
  if (err.Type != ApiErrorType::kSyntax) return false;
  const auto* cause = std::any_cast<oap::Error>(&err.Cause);
  return cause != nullptr && cause->Pos.Line == -1;
}

}  // namespace

core::Result<std::string> loadline(core::BufReader& in, LState& L, std::FILE* out) {
  prompt(out, "> ");
  core::Result<std::string> line = readLine(in);
  if (!line) return line;
  // A line that is an expression would compile after "return "; it still
  // runs as typed.
  if (LoadString(L, "return " + *line)) return line;
  return multiline(std::move(*line), in, L, out);
}

core::Result<std::string> multiline(std::string text, core::BufReader& in, LState& L, std::FILE* out) {
  for (;;) {
    ApiResult<LProc*> loaded = LoadString(L, text);
    if (loaded || !endsTooEarly(*loaded.Err)) return text;
    prompt(out, ">> ");
    core::Result<std::string> line = readLine(in);
    if (!line) return line;
    // The first line keeps its line feed; the lines keep their numbers.
    if (text.empty() || text.back() != '\n') text += '\n';
    text += *line;
  }
}

int doREPL(LState& L, core::BufReader& in, std::FILE* out) {
  for (;;) {
    core::Result<std::string> text = loadline(in, L, out);
    if (!text) {
      std::fflush(out);
      xl::Lge("oaLoadLineError", "error", text.error().text());
      return 1;
    }
    std::optional<ApiError> err = DoString(L, *text);
    // Nothing a statement returns stays for the next one.
    SetTop(L, 0);
    if (err) {
      std::fflush(out);
      xl::Lge("oaLoadLineDoStringError", "error", err->Error());
    }
  }
}

}  // namespace oa::cli
