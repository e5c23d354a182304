#include "oa/oap/parser.h"

#include <algorithm>
#include <exception>
#include <string>
#include <variant>
#include <vector>

#include "oa/oap/grammar.h"

namespace oa::oap {
namespace {

using namespace oaa;  // the node types are the parser's vocabulary
namespace g = grammar;

// The semantic value of a token: what the reductions use of it.
struct TokVal {
  std::string Str;
  std::int64_t Line = 0;
  std::int64_t Column = 0;
};

// An elseif part with the height of its condition and block.
struct ElseIf {
  NodePtr<IfStmt> node;
  int height = 0;
};

using Value = std::variant<std::monostate, TokVal, StmtList, StmtPtr, ExprPtr, ExprList, FuncName,
                           NodePtr<ProcExpr>, std::vector<Field>, Field, std::vector<std::string>, ParList,
                           std::vector<ElseIf>>;

// A parser stack entry. height is the nesting depth of the value's nodes
// (0 for a token), so that depth is checked as the tree grows.
struct Entry {
  int state = 0;
  int height = 0;
  Value value;
};

// The parser stack may hold this many entries. A tree within kMaxNesting
// never needs more than about ten entries per level, so this bound only
// stops input that nests deeper (it keeps, for instance, ten thousand "("
// from filling memory before their expression is reduced).
constexpr std::size_t kMaxStack = 16 * static_cast<std::size_t>(kMaxNesting);

template <typename T>
T Take(Entry& e) {
  return std::get<T>(std::move(e.value));
}

const TokVal& Tok(const Entry& e) { return std::get<TokVal>(e.value); }

template <typename T>
NodePtr<T> Make(std::int64_t line) {
  NodePtr<T> n = New<T>();
  n->SetLine(line);
  return n;
}

// The parser's token source and result holder.
class Lexer {
 public:
  Lexer(core::BufReader& reader, std::string_view name) : scanner_(reader, std::string(name)) {}

  ParseResult Run() {
    const g::Tables& tb = g::ParseTables();
    stack_.reserve(200);
    stack_.push_back({0, 0, std::monostate{}});
    int term = 0;
    bool haveToken = false;
    for (;;) {
      int s = stack_.back().state;
      int act;
      if (!tb.needsLookahead[s]) {
        act = -tb.defaultReduce[s];
      } else {
        if (!haveToken) {
          if (auto err = Lex(tb, term)) return ParseResult(std::move(*err));
          haveToken = true;
        }
        act = tb.action[static_cast<std::size_t>(s) * tb.numTerminals + term];
        if (act == 0) {
          if (tb.defaultReduce[s] == 0) return ParseResult(LexerError(kMsgSyntax));
          act = -tb.defaultReduce[s];
        }
      }
      if (act == g::kAccept) return ParseResult(Take<StmtList>(stack_.back()));
      if (act > 0) {
        if (auto err = Push({act - 1, 0, TokVal{Last().Str, Last().Pos.Line, Last().Pos.Column}})) {
          return ParseResult(std::move(*err));
        }
        haveToken = false;
        continue;
      }
      int prod = -act;
      int len = tb.prodLen[prod];
      Entry* rhs = stack_.data() + stack_.size() - len;
      int height = 0;
      for (int i = 0; i < len; ++i) height = std::max(height, rhs[i].height);
      Value value;
      if (auto err = Reduce(prod, rhs, value, height)) return ParseResult(std::move(*err));
      stack_.erase(stack_.end() - len, stack_.end());
      int next = tb.gotoState[static_cast<std::size_t>(stack_.back().state) * g::kNumNonterminals + tb.prodLhs[prod]];
      if (height > kMaxNesting) return ParseResult(LexerError(kMsgTooDeep));
      if (auto err = Push({next, height, std::move(value)})) return ParseResult(std::move(*err));
    }
  }

  // An error at the scanner's position about the last token handed over.
  oap::Error LexerError(std::string_view message) const { return scanner_.NewError(Last().Str, message); }

 private:
  // The next token's terminal; a lexical error ends the parse. The end of
  // input leaves the last token in place.
  std::optional<oap::Error> Lex(const g::Tables& tb, int& term) {
    Token& next = tokens_[1 - last_];
    if (auto err = scanner_.Scan(next, pnewline_)) return err;
    std::int64_t kind = next.Type;
    if (kind != kEndOfInput) last_ = 1 - last_;
    term = tb.Terminal(kind);
    if (term < 0) return LexerError(kMsgSyntax);
    return std::nullopt;
  }

  std::optional<oap::Error> Push(Entry e) {
    if (stack_.size() >= kMaxStack) return LexerError(kMsgTooDeep);
    stack_.push_back(std::move(e));
    return std::nullopt;
  }

  // An error at a token's position.
  oap::Error TokenError(const TokVal& tok, std::string_view message) const {
    return oap::Error{Position{scanner_.Pos.Source, tok.Line, tok.Column}, std::string(message), tok.Str};
  }

  // Builds the value of production `prod` from its right side `r`. height
  // comes in as the largest height on the right side; a reduction that
  // makes a node (or a parenthesised expression) adds one.
  std::optional<oap::Error> Reduce(int prod, Entry* r, Value& out, int& height);

  Scanner scanner_;
  // The last token handed to the parser is tokens_[last_]; the next one is
  // scanned into the other, so neither is copied.
  const Token& Last() const { return tokens_[last_]; }
  Token tokens_[2];
  int last_ = 0;
  bool pnewline_ = false;
  std::vector<Entry> stack_;
};

template <typename T>
ExprPtr BinaryOp(Entry* r, const char* op) {
  NodePtr<T> n = New<T>();
  n->Operator = op;
  n->Lhs = Take<ExprPtr>(r[0]);
  n->Rhs = Take<ExprPtr>(r[2]);
  n->SetLine(n->Lhs->Line());
  return n;
}

template <typename T>
ExprPtr UnaryOp(Entry* r) {
  NodePtr<T> n = New<T>();
  n->Expr = Take<ExprPtr>(r[1]);
  n->SetLine(n->Expr->Line());
  return n;
}

ExprPtr Ident(const TokVal& t) {
  ExprPtr e = New<IdentExpr>(t.Str);
  e->SetLine(t.Line);
  return e;
}

ExprPtr String(const TokVal& t) {
  ExprPtr e = New<StringExpr>(t.Str);
  e->SetLine(t.Line);
  return e;
}

std::optional<Error> Lexer::Reduce(int prod, Entry* r, Value& out, int& height) {
  const int h = height;
  height = h + 1;  // most productions make a node
  switch (prod) {
    case 1:  // script -> stmts
    case 7:  // block -> script
      out = Take<StmtList>(r[0]);
      height = h;
      break;
    case 2:  // script -> stmts laststmt
    case 3:  // script -> stmts laststmt ";"
    case 5: {  // stmts -> stmts stmt
      StmtList list = Take<StmtList>(r[0]);
      list.push_back(Take<StmtPtr>(r[1]));
      out = std::move(list);
      height = h;
      break;
    }
    case 4:  // stmts ->
      out = StmtList{};
      height = 0;
      break;
    case 22:  // elseifs ->
      out = std::vector<ElseIf>{};
      height = 0;
      break;
    case 6:  // stmts -> stmts ";"
      out = Take<StmtList>(r[0]);
      height = h;
      break;
    case 8: {  // stmt -> varlist "=" exprlist
      auto n = New<AssignStmt>();
      n->Lhs = Take<ExprList>(r[0]);
      n->Rhs = Take<ExprList>(r[2]);
      n->SetLine(n->Lhs.front()->Line());
      out = StmtPtr(std::move(n));
      break;
    }
    case 9: {  // stmt -> prefixexpr: only a call may stand as a statement
      ExprPtr e = Take<ExprPtr>(r[0]);
      if (!As<FuncCallExpr>(e.get())) return LexerError(kMsgParse);
      auto n = New<FuncCallStmt>();
      n->SetLine(e->Line());
      n->Expr.reset(static_cast<FuncCallExpr*>(e.release()));
      out = StmtPtr(std::move(n));
      break;
    }
    case 10: {  // stmt -> "do" block "end"
      auto n = Make<DoBlockStmt>(Tok(r[0]).Line);
      n->Stmts = Take<StmtList>(r[1]);
      n->SetLastLine(Tok(r[2]).Line);
      out = StmtPtr(std::move(n));
      break;
    }
    case 11: {  // stmt -> "while" expr "do" block "end"
      auto n = Make<WhileStmt>(Tok(r[0]).Line);
      n->Condition = Take<ExprPtr>(r[1]);
      n->Stmts = Take<StmtList>(r[3]);
      n->SetLastLine(Tok(r[4]).Line);
      out = StmtPtr(std::move(n));
      break;
    }
    case 12: {  // stmt -> "repeat" block "until" expr
      auto n = Make<RepeatStmt>(Tok(r[0]).Line);
      n->Stmts = Take<StmtList>(r[1]);
      n->Condition = Take<ExprPtr>(r[3]);
      n->SetLastLine(n->Condition->Line());
      out = StmtPtr(std::move(n));
      break;
    }
    case 13:    // stmt -> "if" expr "then" block elseifs "end"
    case 14: {  // stmt -> "if" expr "then" block elseifs "else" block "end"
      auto n = Make<IfStmt>(Tok(r[0]).Line);
      n->Condition = Take<ExprPtr>(r[1]);
      n->Then = Take<StmtList>(r[3]);
      std::vector<ElseIf> elseifs = Take<std::vector<ElseIf>>(r[4]);
      // The chain is built from its end: each elseif node holds the rest.
      StmtList tail;
      int tailHeight = 0;
      if (prod == 14) {
        tail = Take<StmtList>(r[6]);
        tailHeight = r[6].height;
      }
      for (std::size_t i = elseifs.size(); i-- > 0;) {
        NodePtr<IfStmt> e = std::move(elseifs[i].node);
        e->Else = std::move(tail);
        tailHeight = 1 + std::max(elseifs[i].height, tailHeight);
        tail.clear();
        tail.push_back(std::move(e));
      }
      n->Else = std::move(tail);
      n->SetLastLine(Tok(r[prod == 13 ? 5 : 7]).Line);
      height = 1 + std::max({r[1].height, r[3].height, tailHeight});
      out = StmtPtr(std::move(n));
      break;
    }
    case 15:    // stmt -> "for" name "=" expr "," expr "do" block "end"
    case 16: {  // ... with a step
      auto n = Make<NumberForStmt>(Tok(r[0]).Line);
      n->Name = Tok(r[1]).Str;
      n->Init = Take<ExprPtr>(r[3]);
      n->Limit = Take<ExprPtr>(r[5]);
      int b = 7;
      if (prod == 16) {
        n->Step = Take<ExprPtr>(r[7]);
        b = 9;
      }
      n->Stmts = Take<StmtList>(r[b]);
      n->SetLastLine(Tok(r[b + 1]).Line);
      out = StmtPtr(std::move(n));
      break;
    }
    case 17: {  // stmt -> "for" namelist "in" exprlist "do" block "end"
      auto n = Make<GenericForStmt>(Tok(r[0]).Line);
      n->Names = Take<std::vector<std::string>>(r[1]);
      n->Exprs = Take<ExprList>(r[3]);
      n->Stmts = Take<StmtList>(r[5]);
      n->SetLastLine(Tok(r[6]).Line);
      out = StmtPtr(std::move(n));
      break;
    }
    case 18: {  // stmt -> "proc" funcname procbody
      auto n = Make<FuncDefStmt>(Tok(r[0]).Line);
      n->Name = Take<FuncName>(r[1]);
      n->Func = Take<NodePtr<ProcExpr>>(r[2]);
      n->SetLastLine(n->Func->LastLine());
      out = StmtPtr(std::move(n));
      break;
    }
    case 19: {  // stmt -> "dcl" "proc" name procbody
      auto n = Make<LocalAssignStmt>(Tok(r[0]).Line);
      n->Names.push_back(Tok(r[2]).Str);
      NodePtr<ProcExpr> f = Take<NodePtr<ProcExpr>>(r[3]);
      n->SetLastLine(f->LastLine());
      n->Exprs.push_back(std::move(f));
      out = StmtPtr(std::move(n));
      break;
    }
    case 20:    // stmt -> "dcl" namelist "=" exprlist
    case 21: {  // stmt -> "dcl" namelist
      auto n = Make<LocalAssignStmt>(Tok(r[0]).Line);
      n->Names = Take<std::vector<std::string>>(r[1]);
      if (prod == 20) n->Exprs = Take<ExprList>(r[3]);
      out = StmtPtr(std::move(n));
      break;
    }
    case 23: {  // elseifs -> elseifs "elseif" expr "then" block
      std::vector<ElseIf> list = Take<std::vector<ElseIf>>(r[0]);
      auto n = Make<IfStmt>(Tok(r[1]).Line);
      n->Condition = Take<ExprPtr>(r[2]);
      n->Then = Take<StmtList>(r[4]);
      list.push_back({std::move(n), std::max(r[2].height, r[4].height)});
      out = std::move(list);
      height = h;
      break;
    }
    case 24:    // laststmt -> "return"
    case 25: {  // laststmt -> "return" exprlist
      auto n = Make<ReturnStmt>(Tok(r[0]).Line);
      if (prod == 25) n->Exprs = Take<ExprList>(r[1]);
      out = StmtPtr(std::move(n));
      break;
    }
    case 26:  // laststmt -> "break"
      out = StmtPtr(Make<BreakStmt>(Tok(r[0]).Line));
      break;
    case 27:  // funcname -> dottedname
      out = Take<FuncName>(r[0]);
      height = h;
      break;
    case 28: {  // funcname -> dottedname ":" name
      FuncName dotted = Take<FuncName>(r[0]);
      FuncName n;
      n.Receiver = std::move(dotted.Func);
      n.Method = Tok(r[2]).Str;
      out = std::move(n);
      height = h;
      break;
    }
    case 29: {  // dottedname -> name
      FuncName n;
      n.Func = Ident(Tok(r[0]));
      out = std::move(n);
      break;
    }
    case 30: {  // dottedname -> dottedname "." name
      FuncName n = Take<FuncName>(r[0]);
      auto a = Make<AttrGetExpr>(Tok(r[2]).Line);
      a->Object = std::move(n.Func);
      a->Key = String(Tok(r[2]));
      n.Func = std::move(a);
      out = std::move(n);
      break;
    }
    case 32:    // varlist -> varlist "," var
    case 39: {  // exprlist -> exprlist "," expr
      ExprList list = Take<ExprList>(r[0]);
      list.push_back(Take<ExprPtr>(r[2]));
      out = std::move(list);
      height = h;
      break;
    }
    case 33:  // var -> name
      out = Ident(Tok(r[0]));
      break;
    case 34:    // var -> prefixexpr "[" expr "]"
    case 35: {  // var -> prefixexpr "." name
      auto a = New<AttrGetExpr>();
      a->Object = Take<ExprPtr>(r[0]);
      a->Key = prod == 34 ? Take<ExprPtr>(r[2]) : String(Tok(r[2]));
      a->SetLine(a->Object->Line());
      out = ExprPtr(std::move(a));
      break;
    }
    case 36:  // namelist -> name
      out = std::vector<std::string>{Tok(r[0]).Str};
      height = h;
      break;
    case 37: {  // namelist -> namelist "," name
      auto names = Take<std::vector<std::string>>(r[0]);
      names.push_back(Tok(r[2]).Str);
      out = std::move(names);
      height = h;
      break;
    }
    case 40:
      out = ExprPtr(Make<NilExpr>(Tok(r[0]).Line));
      break;
    case 41:
      out = ExprPtr(Make<FalseExpr>(Tok(r[0]).Line));
      break;
    case 42:
      out = ExprPtr(Make<TrueExpr>(Tok(r[0]).Line));
      break;
    case 43: {
      ExprPtr e = New<NumberExpr>(Tok(r[0]).Str);
      e->SetLine(Tok(r[0]).Line);
      out = std::move(e);
      break;
    }
    case 44:
      out = ExprPtr(Make<Comma3Expr>(Tok(r[0]).Line));
      break;
    case 45:  // expr -> procexpr
      out = ExprPtr(Take<NodePtr<ProcExpr>>(r[0]));
      height = h;
      break;
    case 46:  // expr -> prefixexpr
    case 47:  // expr -> string
    case 48:  // expr -> listcons
    case 68:  // prefixexpr -> var
    case 69:  // prefixexpr -> parencall
    case 70:  // prefixexpr -> call
      out = Take<ExprPtr>(r[0]);
      height = h;
      break;
    case 49: out = BinaryOp<LogicalOpExpr>(r, "or"); break;
    case 50: out = BinaryOp<LogicalOpExpr>(r, "and"); break;
    case 51: out = BinaryOp<RelationalOpExpr>(r, ">"); break;
    case 52: out = BinaryOp<RelationalOpExpr>(r, "<"); break;
    case 53: out = BinaryOp<RelationalOpExpr>(r, ">="); break;
    case 54: out = BinaryOp<RelationalOpExpr>(r, "<="); break;
    case 55: out = BinaryOp<RelationalOpExpr>(r, "=="); break;
    case 56: out = BinaryOp<RelationalOpExpr>(r, "~="); break;  // written "!="
    case 57: {
      auto n = New<StringConcatOpExpr>();
      n->Lhs = Take<ExprPtr>(r[0]);
      n->Rhs = Take<ExprPtr>(r[2]);
      n->SetLine(n->Lhs->Line());
      out = ExprPtr(std::move(n));
      break;
    }
    case 58: out = BinaryOp<ArithmeticOpExpr>(r, "+"); break;
    case 59: out = BinaryOp<ArithmeticOpExpr>(r, "-"); break;
    case 60: out = BinaryOp<ArithmeticOpExpr>(r, "*"); break;
    case 61: out = BinaryOp<ArithmeticOpExpr>(r, "/"); break;
    case 62: out = BinaryOp<ArithmeticOpExpr>(r, "%"); break;
    case 63: out = BinaryOp<ArithmeticOpExpr>(r, "^"); break;
    case 64: out = UnaryOp<UnaryMinusOpExpr>(r); break;
    case 65: out = UnaryOp<UnaryNotOpExpr>(r); break;
    case 66: out = UnaryOp<UnaryLenOpExpr>(r); break;
    case 67:  // string -> TString
      out = String(Tok(r[0]));
      break;
    case 71: {  // prefixexpr -> "(" expr ")": no node of its own
      ExprPtr e = Take<ExprPtr>(r[1]);
      e->SetLine(Tok(r[0]).Line);
      out = std::move(e);
      break;
    }
    case 72: {  // parencall -> "(" call ")": the call cut to one result
      ExprPtr e = Take<ExprPtr>(r[1]);
      if (auto* call = As<FuncCallExpr>(e.get())) call->AdjustRet = true;
      out = std::move(e);
      break;
    }
    case 73:    // call -> prefixexpr args
    case 74: {  // call -> prefixexpr ":" name args
      auto n = New<FuncCallExpr>();
      ExprPtr callee = Take<ExprPtr>(r[0]);
      n->SetLine(callee->Line());
      if (prod == 73) {
        n->Func = std::move(callee);
        n->Args = Take<ExprList>(r[1]);
      } else {
        n->Receiver = std::move(callee);
        n->Method = Tok(r[2]).Str;
        n->Args = Take<ExprList>(r[3]);
      }
      out = ExprPtr(std::move(n));
      break;
    }
    case 75:    // args -> "(" ")"
    case 76: {  // args -> "(" exprlist ")"
      // A "(" at the start of a line might begin a new statement.
      if (pnewline_) return TokenError(Tok(r[0]), kMsgAmbiguous);
      out = prod == 75 ? ExprList{} : Take<ExprList>(r[1]);
      height = h;
      break;
    }
    case 31:    // varlist -> var
    case 38:    // exprlist -> expr
    case 77:    // args -> listcons
    case 78: {  // args -> string
      ExprList list;
      list.push_back(Take<ExprPtr>(r[0]));
      out = std::move(list);
      height = h;
      break;
    }
    case 79: {  // procexpr -> "proc" procbody
      NodePtr<ProcExpr> f = Take<NodePtr<ProcExpr>>(r[1]);
      f->SetLine(Tok(r[0]).Line);
      out = std::move(f);
      height = h;
      break;
    }
    case 80:    // procbody -> "(" parlist ")" block "end"
    case 81: {  // procbody -> "(" ")" block "end"
      auto f = Make<ProcExpr>(Tok(r[0]).Line);
      int b = 2;
      if (prod == 80) {
        f->ParList = Take<ParList>(r[1]);
        b = 3;
      }
      f->Stmts = Take<StmtList>(r[b]);
      f->SetLastLine(Tok(r[b + 1]).Line);
      out = std::move(f);
      break;
    }
    case 82:    // parlist -> "..."
    case 83:    // parlist -> namelist
    case 84: {  // parlist -> namelist "," "..."
      ParList p;
      p.HasVargs = prod != 83;
      if (prod != 82) p.Names = Take<std::vector<std::string>>(r[0]);
      out = std::move(p);
      height = h;
      break;
    }
    case 85:    // listcons -> "{" "}"
    case 86: {  // listcons -> "{" fieldlist "}"
      auto n = Make<OAListExpr>(Tok(r[0]).Line);
      if (prod == 86) n->Fields = Take<std::vector<Field>>(r[1]);
      out = ExprPtr(std::move(n));
      break;
    }
    case 87: {  // fieldlist -> field
      std::vector<Field> list;
      list.push_back(Take<Field>(r[0]));
      out = std::move(list);
      height = h;
      break;
    }
    case 88: {  // fieldlist -> fieldlist fieldsep field
      auto list = Take<std::vector<Field>>(r[0]);
      list.push_back(Take<Field>(r[2]));
      out = std::move(list);
      height = h;
      break;
    }
    case 89:  // fieldlist -> fieldlist fieldsep
      out = Take<std::vector<Field>>(r[0]);
      height = h;
      break;
    case 90:  // field -> name "=" expr
      out = Field(String(Tok(r[0])), Take<ExprPtr>(r[2]));
      height = h;
      break;
    case 91:  // field -> "[" expr "]" "=" expr
      out = Field(Take<ExprPtr>(r[1]), Take<ExprPtr>(r[4]));
      height = h;
      break;
    case 92:  // field -> expr
      out = Field(nullptr, Take<ExprPtr>(r[0]));
      height = h;
      break;
    case 93:  // fieldsep -> ","
    case 94:  // fieldsep -> ";"
      height = 0;
      break;
    default:
      return LexerError("internal error: unknown production " + std::to_string(prod));
  }
  return std::nullopt;
}

}  // namespace

ParseResult Parse(Reader& reader, std::string_view name) {
  core::BufReader buffered(reader, kReadBufferSize);
  return Parse(buffered, name);
}

ParseResult Parse(core::BufReader& reader, std::string_view name) {
  Lexer lexer(reader, name);
  try {
    return lexer.Run();
  } catch (const std::exception& e) {
    // A fault inside the parse (memory, above all) ends it like an error.
    return ParseResult(lexer.LexerError(e.what()));
  }
}

ParseResult ParseText(std::string_view text, std::string_view name) {
  core::TextSource reader{std::string(text)};
  return Parse(reader, name);
}

}  // namespace oa::oap
