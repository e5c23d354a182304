/*
 * Turns script text from a reader, a string, a file or standard input into a script proc, and can
 * run it at once. The sources meet in compiled, which takes the parse result on to the compiler.
 * Failures travel back in the Err of the result, and run hands such an error on without calling
 * anything.
 */
#include "oa/api/oaload.h"

#include <utility>

#include "oa/comp/oacomp.h"
#include "oa/oap/parser.h"
#include "oa/oap/reader.h"

namespace oa {

namespace {

// Keeps the failure twice: as a script string for scripts and messages, and as the original error
// in cause, which a caller can get back with std::any_cast. The stack trace stays empty, since
// nothing ran.
ApiResult<LProc*> failed(LState& L, ApiErrorType type, const std::string& text, std::any cause) {
  ApiResult<LProc*> r;
  r.Err.emplace(L.heap(), type, NewString(L, text), std::string(), std::move(cause));
  return r;
}

// The proc of a parsed chunk, or the first compile error.
ApiResult<LProc*> compiled(LState& L, oap::ParseResult& parsed, std::string_view chunkName) {
  if (!parsed) return failed(L, ApiErrorType::kSyntax, parsed.error().Text(), parsed.error());
  const CompileResult c = Compile(L.heap(), parsed.Stmts(), chunkName);
  if (!c) return failed(L, ApiErrorType::kSyntax, c.error().Text(), c.error());
  // No safe point between compiling and making the proc that holds it.
  ApiResult<LProc*> r;
  r.Value = LProc::NewScript(L.heap(), L.Env, c.Proto());
  return r;
}

}  // namespace

ApiResult<LProc*> Load(LState& L, core::BufReader& reader, std::string_view chunkName) {
  oap::ParseResult parsed = oap::Parse(reader, chunkName);
  return compiled(L, parsed, chunkName);
}

ApiResult<LProc*> Load(LState& L, std::string_view text, std::string_view chunkName) {
  oap::ParseResult parsed = oap::ParseText(text, chunkName);
  return compiled(L, parsed, chunkName);
}

ApiResult<LProc*> LoadFile(LState& L, const std::string& path) {
  // Declared outside the branch below because source points into it; the reader goes on using it
  // until the chunk is parsed.
  std::optional<oap::FileReader> file;
  core::FdSource stdinSource(0);
  core::ByteSource* source = &stdinSource;
  if (!path.empty()) {
    core::Result<oap::FileReader> opened = oap::FileReader::Open(path);
    if (!opened) return failed(L, ApiErrorType::kFile, opened.error().text(), opened.error());
    file.emplace(std::move(*opened));
    source = &*file;
  }
  core::BufReader reader(*source, oap::kReadBufferSize);
  // A first line of "#" (such as "#!/usr/bin/kiv-oa") is skipped; its line
  // feed stays, so the lines keep their numbers.
  int ch = reader.PeekByte();
  if (ch == '#') {
    while (ch != -1 && ch != '\n') {
      reader.ReadByte();
      ch = reader.PeekByte();
    }
  }
  // PeekByte gives -1 both at the end and on a failed read, and only Failure tells them apart. A
  // plain end, as in an empty file, goes on and loads as an empty chunk.
  if (ch == -1 && reader.Failure()) {
    return failed(L, ApiErrorType::kFile, reader.Failure().text(), reader.Failure());
  }
  return Load(L, reader, path);
}

ApiResult<LProc*> LoadString(LState& L, std::string_view source) { return Load(L, source, "<string>"); }

namespace {

std::optional<ApiError> run(LState& L, ApiResult<LProc*> loaded) {
  if (!loaded) return std::move(loaded.Err);
  L.reg.Push(LValue(loaded.Value));
  // No arguments, all results kept (-1), and no error handler.
  return L.PCall(0, -1, nullptr);
}

}  // namespace

std::optional<ApiError> DoFile(LState& L, const std::string& path) { return run(L, LoadFile(L, path)); }

std::optional<ApiError> DoString(LState& L, std::string_view source) { return run(L, LoadString(L, source)); }

}  // namespace oa
