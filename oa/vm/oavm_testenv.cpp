/*
 * Assembles small texts of VM instructions into procedure prototypes and runs them on a state,
 * giving the results back as one string a test can compare. Text is first split into token lines,
 * then built prototype by prototype, wrapped in a proc and called in protected mode, so a script
 * error also comes back as text. Coroutines are driven by hand through the same register stacks.
 * The host procs a script names must be installed in the globals before it runs. A malformed
 * number, label or mnemonic is recorded as a test failure and assembly goes on.
 */
#include "oa/vm/oavm_testenv.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdlib>
#include <map>
#include <optional>
#include <vector>

#include "oa/code/codestore.h"

namespace oa::testenv {

namespace {

struct Line {
  int number;                       // in the text, for failure messages
  std::vector<std::string> tokens;  // a quoted token keeps its quotes
};

// Rows without tokens are dropped and no token is empty, so later code may read tokens[0] and its
// first or last character unchecked.
std::vector<Line> Tokenize(std::string_view text) {
  std::vector<Line> lines;
  int number = 0;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view row = text.substr(pos, end - pos);
    pos = end + 1;
    ++number;
    Line line{number, {}};
    for (std::size_t i = 0; i < row.size();) {
      const char c = row[i];
      if (c == ' ' || c == '\t' || c == '\r') {
        ++i;
      } else if (c == ';') {
        break;
      } else if (c == '"') {
        std::string tok = "\"";
        for (++i; i < row.size() && row[i] != '"'; ++i) {
          if (row[i] == '\\' && i + 1 < row.size()) {
            ++i;
            // Only \n is translated; after a backslash any other character stands for itself, so
            // \" puts a quote in the string. A string left open ends with its row.
            tok += row[i] == 'n' ? '\n' : row[i];
          } else {
            tok += row[i];
          }
        }
        ++i;
        line.tokens.push_back(tok + "\"");
      } else {
        const std::size_t start = i;
        while (i < row.size() && row[i] != ' ' && row[i] != '\t' && row[i] != ';') ++i;
        line.tokens.emplace_back(row.substr(start, i - start));
      }
    }
    if (line.tokens.size() > 1 && line.tokens[0].back() == ':') {
      // "name: INSTRUCTION": the label first, then the instruction.
      lines.push_back({number, {line.tokens[0]}});
      line.tokens.erase(line.tokens.begin());
    }
    if (!line.tokens.empty()) lines.push_back(std::move(line));
  }
  return lines;
}

std::optional<OpCode> Mnemonic(std::string_view name) {
  for (int op = 0; op < kNumOpCodes; ++op) {
    if (OpInfoOf(op)->Name == name) return static_cast<OpCode>(op);
  }
  return std::nullopt;
}

// The whole token must be a number. After a failure the digits read so far still count: "12x"
// gives 12, "x" gives 0.
std::int64_t Integer(const Line& line, std::string_view tok) {
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), n);
  if (ec != std::errc() || p != tok.data() + tok.size()) {
    ADD_FAILURE() << "line " << line.number << ": not a number: " << tok;
  }
  return n;
}

class ProtoAssembler {
 public:
  ProtoAssembler(Heap& heap, std::string_view source) : heap_(heap), source_(source) {}

  // Assembles lines[i..] up to the matching .end (or the end).
  ProcProto* Build(const std::vector<Line>& lines, std::size_t& i) {
    ProcProto* p = ProcProto::New(heap_, source_);
    p->NumUsedRegisters = 16;
    // Gathered before any encoding so that a jump can name a label further down. Labels takes the
    // index by value, so the position here does not move.
    const std::map<std::string, int> labels = Labels(lines, i);
    codeStore cs;
    int lineNo = 1;
    for (; i < lines.size(); ++i) {
      const Line& line = lines[i];
      const std::string& head = line.tokens[0];
      auto arg = [&](std::size_t k) -> std::int64_t {
        return k < line.tokens.size() ? Integer(line, line.tokens[k]) : 0;
      };
      // The index stays on the .end line; the enclosing Build steps past it with its own loop
      // increment.
      if (head == ".end") break;
      if (head == ".proto") {
        ++i;
        // Nested prototypes are numbered from 0 in order of appearance, and CLOSURE names them by
        // that number.
        p->ProcPrototypes.push_back(ProtoAssembler(heap_, source_).Build(lines, i));
      } else if (head == ".params") {
        p->NumParameters = static_cast<std::uint8_t>(arg(1));
      } else if (head == ".vararg") {
        p->IsVarArg = static_cast<std::uint8_t>(arg(1));
      } else if (head == ".regs") {
        p->NumUsedRegisters = static_cast<std::uint8_t>(arg(1));
      } else if (head == ".lines") {
        p->LineDefined = static_cast<int>(arg(1));
        p->LastLineDefined = static_cast<int>(arg(2));
      } else if (head == ".line") {
        lineNo = static_cast<int>(arg(1));
      } else if (head == ".upvals") {
        for (std::size_t k = 1; k < line.tokens.size(); ++k) p->DbgUpvalues.push_back(line.tokens[k]);
        p->NumUpvalues = static_cast<std::uint8_t>(p->DbgUpvalues.size());
      } else if (head == ".local") {
        p->DbgLocals.push_back({line.tokens.at(1), static_cast<int>(arg(2)), static_cast<int>(arg(3))});
      } else if (head == ".call") {
        // This is the position of the next instruction added, so .call goes before the instruction
        // it names.
        p->DbgCalls.push_back({line.tokens.at(1), cs.LastPC() + 1});
      } else if (head == ".word") {
        cs.Add(static_cast<Instruction>(arg(1)), lineNo);
      } else if (head.back() == ':') {
        // a label; placed by Labels
      } else {
        cs.Add(Encode(p, line, labels, cs.LastPC() + 1), lineNo);
      }
    }
    p->Code.assign(cs.List().begin(), cs.List().end());
    p->DbgSourcePositions.assign(cs.PosList().begin(), cs.PosList().end());
    return p;
  }

 private:
  // The code position of every label of this prototype (nested ones skipped).
  static std::map<std::string, int> Labels(const std::vector<Line>& lines, std::size_t i) {
    std::map<std::string, int> labels;
    int pc = 0;
    int depth = 0;
    for (; i < lines.size(); ++i) {
      const std::string& head = lines[i].tokens[0];
      if (head == ".proto") {
        ++depth;
      } else if (head == ".end") {
        // At depth 0 this is the prototype's own .end; deeper, it closes a nested one and scanning
        // goes on.
        if (depth-- == 0) break;
      } else if (depth == 0) {
        if (head.back() == ':') {
          labels[head.substr(0, head.size() - 1)] = pc;
        } else if (head[0] != '.' || head == ".word") {
          // Must count exactly the lines for which Build adds an instruction, .word included, or
          // jump offsets after the difference would be wrong.
          ++pc;
        }
      }
    }
    return labels;
  }

  // Returns the index of the constant, adding it only if no equal one is there, so "#1" used twice
  // takes one slot.
  int Constant(ProcProto* p, const std::string& tok, const Line& line) {
    LValue k;
    if (tok[0] == '"') {
      k = LStringValue(heap_, std::string_view(tok).substr(1, tok.size() - 2));
    } else {
      char* end = nullptr;
      const double n = std::strtod(tok.c_str() + 1, &end);
      if (*end != '\0') ADD_FAILURE() << "line " << line.number << ": not a number constant: " << tok;
      k = LValue::Number(n);
    }
    for (std::size_t i = 0; i < p->Constants.size(); ++i) {
      if (LValueKeyEq()(p->Constants[i], k)) return static_cast<int>(i);
    }
    p->Constants.push_back(k);
    // Numbers get an entry too, which keeps both tables on the same index.
    p->stringConstants.emplace_back(k.assertString().first);
    return static_cast<int>(p->Constants.size() - 1);
  }

  Instruction Encode(ProcProto* p, const Line& line, const std::map<std::string, int>& labels, int pc) {
    const std::optional<OpCode> op = Mnemonic(line.tokens[0]);
    if (!op) {
      ADD_FAILURE() << "line " << line.number << ": no instruction " << line.tokens[0];
      return ABC(OpCode::RETURN, 0, 1, 0);
    }
    const OpForm form = OpInfoOf(static_cast<int>(*op))->Form;
    std::vector<int> ops;
    std::vector<bool> isConst;
    for (std::size_t k = 1; k < line.tokens.size(); ++k) {
      const std::string& tok = line.tokens[k];
      if (tok[0] == '#' || tok[0] == '"') {
        ops.push_back(Constant(p, tok, line));
        isConst.push_back(true);
      } else if (tok[0] == '@') {
        auto it = labels.find(tok.substr(1));
        if (it == labels.end()) ADD_FAILURE() << "line " << line.number << ": no label " << tok;
        // Offsets count from the instruction after the jump: a JMP at 9 to a label at 1 gives 1 -
        // (9 + 1) = -9.
        ops.push_back(it != labels.end() ? it->second - (pc + 1) : 0);
        isConst.push_back(false);
      } else {
        ops.push_back(static_cast<int>(Integer(line, tok)));
        isConst.push_back(false);
      }
    }
    // Operands left out become 0, and those past the third are dropped.
    ops.resize(3, 0);
    isConst.resize(3, false);
    switch (form) {
      case OpForm::ABC: {
        // Marks a constant's index so that it differs from a register of the same number. Only the
        // second and third operands can be marked; the ABx form takes the index as it is.
        auto rk = [&](int k) { return isConst[k] ? RKAsK(ops[k]) : ops[k]; };
        return ABC(*op, ops[0], rk(1), rk(2));
      }
      case OpForm::ABx: return ABx(*op, ops[0], ops[1]);
      case OpForm::AsBx:
        // A lone operand is the offset, as in "JMP @loop"; "FORLOOP 1 @body" gives the register
        // first.
        if (line.tokens.size() == 2) return ASbx(*op, 0, ops[0]);
        return ASbx(*op, ops[0], ops[1]);
    }
    return 0;
  }

  Heap& heap_;
  std::string source_;
};

// Strings are quoted so that "1" and 1 read differently; lists, procs and other types show only
// their type name.
std::string ValueText(const LValue& v) {
  switch (v.Type()) {
    case LValueType::kNil:
    case LValueType::kBool:
    case LValueType::kNumber: return v.String();
    case LValueType::kString: return "\"" + v.String() + "\"";
    default: return std::string(String(v.Type()));
  }
}

// The arguments already lie on top of the stack, so returning their count makes them the results.
int hostEcho(LState& L) { return static_cast<int>(ArgCount(L)); }
int hostThree(LState& L) {
  for (int i = 1; i <= 3; ++i) L.reg.Push(N(i));
  return 3;
}
// A negative count tells the VM to suspend the coroutine instead of returning results.
int hostYield(LState&) { return -1; }
// Throws std::out_of_range, a C++ exception that is not raised through the script error path.
int hostFault(LState&) {
  const std::vector<int> v(3);
  return v.at(5);
}
int hostRaise(LState& L) { L.Error(Arg(L, 1), 1); }
int hostSetMt(LState& L) {
  L.SetMetalist(Arg(L, 1), Arg(L, 2));
  return 0;
}
int hostCollect(LState& L) {
  L.heap().Collect();
  return 0;
}
// Needs the callee as its first argument: call(f, x, y) has three and passes two on. The results
// replace callee and arguments from the base up, so the new top gives their count.
int hostCall(LState& L) {
  const std::int64_t base = L.currentFrame->LocalBase;
  L.Call(static_cast<int>(ArgCount(L) - 1), -1);
  return static_cast<int>(L.reg.top - base);
}
int hostMkList(LState& L) {
  LOAList* t = LOAList::NewOAList(L.heap());
  t->RawSetInt(1, S(L, "kept"));
  L.reg.Push(LValue(t));
  return 1;
}

int hostPCall(LState& L) {
  const std::int64_t base = L.currentFrame->LocalBase;
  if (auto err = L.PCall(static_cast<int>(ArgCount(L) - 1), -1, nullptr)) {
    L.reg.Push(LFalse);
    L.reg.Push(err->Object.get());
    return 2;
  }
  // Goes in below the results, which shift up by one, so the count that follows includes it.
  L.reg.Insert(LTrue, base);
  return static_cast<int>(L.reg.top - base);
}

}  // namespace

ProcProto* Assemble(Heap& heap, std::string_view text, std::string_view source) {
  const std::vector<Line> lines = Tokenize(text);
  std::size_t i = 0;
  return ProtoAssembler(heap, source).Build(lines, i);
}

LValue ScriptProc(LState& L, ProcProto* proto) { return LValue(LProc::NewScript(L.heap(), L.Env, proto)); }

// The callee's slot is where the results begin. The top is put back after success and error alike,
// so the state can run further scripts.
std::string RunProc(LState& L, const LValue& f, const std::vector<LValue>& args) {
  const std::int64_t base = L.reg.top;
  L.reg.Push(f);
  for (const LValue& a : args) L.reg.Push(a);
  std::string text;
  if (auto err = L.PCall(static_cast<int>(args.size()), -1, nullptr)) {
    text = "error: " + err->Object.get().String();
  } else {
    for (std::int64_t i = base; i < L.reg.top; ++i) {
      if (i > base) text += ", ";
      text += ValueText(L.reg.Get(i));
    }
  }
  L.reg.SetTop(base);
  return text;
}

std::string RunAsm(LState& L, std::string_view text, const std::vector<LValue>& args) {
  return RunProc(L, ScriptProc(L, Assemble(L.heap(), text)), args);
}

// The first call sets up the bottom frame from the body; while the coroutine is suspended the body
// is ignored and the arguments are pushed as what its yield returns.
std::string Resume(LState& L, LState& co, const LValue& body, const std::vector<LValue>& args) {
  const bool waiting = co.currentFrame != nullptr;
  if (!waiting && co.stack.IsEmpty()) {
    callFrame first;
    first.Fn = body.As<LProc>();
    first.LocalBase = 1;
    first.NRet = -1;
    co.stack.Push(first);
  }
  co.Parent = &L;
  L.G->CurrentThread = &co;
  if (waiting) {
    for (const LValue& a : args) co.reg.Push(a);
  } else {
    co.currentFrame = co.stack.Last();
    // The top is set to the base first so that the arguments land from there; initCallFrame then
    // needs both them and NArgs in place.
    co.reg.SetTop(co.currentFrame->LocalBase);
    for (const LValue& a : args) co.reg.Push(a);
    co.currentFrame->NArgs = static_cast<std::int64_t>(args.size());
    co.initCallFrame(co.currentFrame);
    co.Panic = panicWithoutTraceback;
  }
  // The run leaves its outcome on the parent's stack from here: a success flag, then the values.
  const std::int64_t t = L.reg.top;
  threadRun(co);
  std::string text = LVAsBool(L.reg.Get(t)) ? "true" : "false";
  for (std::int64_t i = t + 1; i < L.reg.top; ++i) text += ", " + ValueText(L.reg.Get(i));
  L.reg.SetTop(t);
  return text;
}

void InstallTestProcs(LState& L) {
  const std::pair<std::string_view, LGProc> procs[] = {
      {"echo", hostEcho},     {"three", hostThree}, {"yield", hostYield},     {"fault", hostFault},
      {"raise", hostRaise},   {"setmt", hostSetMt}, {"collect", hostCollect}, {"call", hostCall},
      {"mklist", hostMkList}, {"pcall", hostPCall},
  };
  for (const auto& [name, fn] : procs) {
    L.G->Globals->RawSetString(name, LValue(LProc::NewHost(L.heap(), L.G->Globals, fn)));
  }
}

// Arguments count from 1, so with LocalBase 4 the second is in register 5. Out of range gives nil.
LValue Arg(LState& L, int n) {
  return n >= 1 && n <= ArgCount(L) ? L.reg.Get(L.currentFrame->LocalBase + n - 1) : LNil;
}

// Measured from the current top, so a host proc has to ask before it pushes anything.
std::int64_t ArgCount(LState& L) { return L.reg.top - L.currentFrame->LocalBase; }

LValue S(LState& L, std::string_view text) { return LStringValue(L.heap(), text); }

}  // namespace oa::testenv
