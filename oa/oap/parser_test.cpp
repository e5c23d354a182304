/*
 * Runs scripts through the parser and compares the outcome with expected text, so that one string
 * comparison covers a whole tree or error. Successful parses are turned into text in three ways: a
 * full dump for structure, a prefix form for operator grouping, and a pre-order list of node names
 * with their lines. Failed parses are compared by their formatted error or by the fields of the
 * error record. Further tests build scripts from repeated pieces to reach both sides of the
 * nesting limit, and feed the parser from a failing reader and a small buffered one. Each parse
 * makes its own result, and the tests share no state.
 */
#include "oa/oap/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "oa/oaa/dump.h"
#include "testing/test_support.h"

namespace oa::oap {
namespace {

using namespace oaa;

std::string DumpOf(std::string_view script) {
  ParseResult r = ParseText(script, "t");
  // The statement list is empty after an error, so without this check a failed parse would dump as
  // <empty> and pass the cases below that expect exactly that text.
  if (!r) return "ERROR " + r.error().Text();
  return Dump(r.Stmts());
}

std::string ErrorOf(std::string_view script) {
  ParseResult r = ParseText(script, "t");
  // The error may be read only after a failure, so success gets a fixed text. Error texts end in a
  // newline, which is why the expected strings in the table of errors do too, and "no error" can't
  // match one of them.
  return r ? "no error" : r.error().Text();
}

// Every node in pre-order as "<name> <line>/<lastline>", through the
// auxiliary records (which carry no lines).
class LineWalker final : public FieldVisitor {
 public:
  // Grows across calls to Walk, so that several top-level statements can be joined into one
  // string. Use a new walker for each script, or the entries of the previous one stay in front.
  std::string out;
  void Walk(const Record* r) {
    // Optional children arrive as null, such as the missing step of a numeric for, and add nothing
    // to the output.
    if (!r) return;
    // Records that are not nodes (a field of a list, the name of a proc) print no entry, but their
    // children are still visited below. For the list {n = 1} the output goes straight from
    // OAListExpr to StringExpr and NumberExpr.
    if (auto* n = dynamic_cast<const Node*>(r)) {
      if (!out.empty()) out += ", ";
      // A last line of 0 means that the node has none recorded. Blocks closed by "end" have one,
      // while plain assignments and most expressions show 0.
      out += std::string(n->RecordName()) + " " + std::to_string(n->Line()) + "/" + std::to_string(n->LastLine());
    }
    // Calls back into the overrides below, which call Walk again for each child. Children
    // therefore appear in the order VisitFields reports them, not in source order: a repeat loop
    // gives its condition before its body if the record lists them that way.
    r->VisitFields(*this);
  }
  // Texts, flags and names hold no nodes, so these overrides do nothing.
  void Text(std::string_view, std::string_view) override {}
  void Flag(std::string_view, bool) override {}
  void Child(std::string_view, const Record* value) override { Walk(value); }
  void Exprs(std::string_view, std::span<const ExprPtr> list) override {
    for (const auto& e : list) Walk(e.get());
  }
  void Stmts(std::string_view, std::span<const StmtPtr> list) override {
    for (const auto& s : list) Walk(s.get());
  }
  void Names(std::string_view, std::span<const std::string>) override {}
  void Fields(std::string_view, std::span<const Field> list) override {
    // The fields are held by value in the span, unlike the expression and statement lists of
    // owning pointers, so the element's own address is passed on.
    for (const auto& f : list) Walk(&f);
  }
};

// An expression as a parenthesised prefix form: (+ a (* b c)).
std::string Sexp(const Expr* e) {
  // Every operator prints its own parentheses, so the grouping the parser chose can be read off
  // directly. Parentheses in the source leave no node of their own: (a + b) * c prints as (* (+ a
  // b) c). Each cast relies on Kind() naming the node's real type.
  switch (e->Kind()) {
    case NodeKind::IdentExpr: return static_cast<const IdentExpr*>(e)->Value;
    case NodeKind::NumberExpr: return static_cast<const NumberExpr*>(e)->Value;
    case NodeKind::UnaryMinusOpExpr: return "(neg " + Sexp(static_cast<const UnaryMinusOpExpr*>(e)->Expr.get()) + ")";
    case NodeKind::UnaryNotOpExpr: return "(not " + Sexp(static_cast<const UnaryNotOpExpr*>(e)->Expr.get()) + ")";
    case NodeKind::UnaryLenOpExpr: return "(# " + Sexp(static_cast<const UnaryLenOpExpr*>(e)->Expr.get()) + ")";
    // Concatenation has its own node type with no operator text, so the ".." is written here. The
    // other binary forms print the operator as the tree stores it.
    case NodeKind::StringConcatOpExpr: {
      auto* c = static_cast<const StringConcatOpExpr*>(e);
      return "(.. " + Sexp(c->Lhs.get()) + " " + Sexp(c->Rhs.get()) + ")";
    }
    case NodeKind::ArithmeticOpExpr: {
      auto* c = static_cast<const ArithmeticOpExpr*>(e);
      return "(" + c->Operator + " " + Sexp(c->Lhs.get()) + " " + Sexp(c->Rhs.get()) + ")";
    }
    // The stored operator can differ from the source spelling: a != b is kept as ~=, so the
    // expected strings use ~= as well.
    case NodeKind::RelationalOpExpr: {
      auto* c = static_cast<const RelationalOpExpr*>(e);
      return "(" + c->Operator + " " + Sexp(c->Lhs.get()) + " " + Sexp(c->Rhs.get()) + ")";
    }
    case NodeKind::LogicalOpExpr: {
      auto* c = static_cast<const LogicalOpExpr*>(e);
      return "(" + c->Operator + " " + Sexp(c->Lhs.get()) + " " + Sexp(c->Rhs.get()) + ")";
    }
    default:
      // An operand of another kind, such as a call, prints as "?". No expected string contains
      // one, so a new precedence case that uses such an operand needs its own branch here first.
      return "?";
  }
}

TEST(Parser, DumpOfTheExample) {
  // The two statements need no separator but the line break. A plain call has a nil receiver and
  // an empty method, and each level is indented by three more spaces. The labels keep their
  // trailing space, and the dump ends without a newline.
  EXPECT_EQ(DumpOf("x = a + 1\nf(x)"),
            "- Node$AssignStmt\n"
            "   Lhs: \n"
            "      - Node$IdentExpr: x\n"
            "   Rhs: \n"
            "      - Node$ArithmeticOpExpr\n"
            "         Operator: +\n"
            "         Lhs: \n"
            "            - Node$IdentExpr: a\n"
            "         Rhs: \n"
            "            - Node$NumberExpr: 1\n"
            "- Node$FuncCallStmt\n"
            "   Expr: \n"
            "      - Node$FuncCallExpr\n"
            "         Func: \n"
            "            - Node$IdentExpr: f\n"
            "         Receiver: \n"
            "            <nil>\n"
            "         Method: \n"
            "         Args: \n"
            "            - Node$IdentExpr: x\n"
            "         AdjustRet: false");
}

// <empty> stands for an empty list and also for a node without fields, so break, nil and "..." all
// dump that way; the line tests tell them apart by name. Other forms fixed here: an elseif is an
// if statement nested alone in the Else list of the one before; a.b.c:m puts a.b.c in the receiver
// and leaves Func nil; "dcl proc f" is a local assignment; {k = 2} turns the name k into a string
// key; and parentheses round a call set AdjustRet.
TEST(Parser, Dumps) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", "<empty>"},
      {"// only comments\n/* here */", "<empty>"},
      {"; ; ;", "<empty>"},
      {"break", "<empty>"},
      {"x = nil;",
       "- Node$AssignStmt\n   Lhs: \n      - Node$IdentExpr: x\n   Rhs: \n      <empty>"},
      {"return", "- Node$ReturnStmt\n   Exprs: \n      <empty>"},
      {"proc f() end",
       "- Node$FuncDefStmt\n"
       "   Name: \n"
       "      - Node$FuncName\n"
       "         Func: \n"
       "            - Node$IdentExpr: f\n"
       "         Receiver: \n"
       "            <nil>\n"
       "         Method: \n"
       "   Func: \n"
       "      - Node$ProcExpr\n"
       "         ParList: \n"
       "            - Node$ParList\n"
       "               HasVargs: false\n"
       "               Names: \n"
       "                  <empty>\n"
       "         Stmts: \n"
       "            <empty>"},
      {"t = {1, k = 2}",
       "- Node$AssignStmt\n"
       "   Lhs: \n"
       "      - Node$IdentExpr: t\n"
       "   Rhs: \n"
       "      - Node$OAListExpr\n"
       "         Fields: \n"
       "            - Node$Field\n"
       "               Key: \n"
       "                  <nil>\n"
       "               Value: \n"
       "                  - Node$NumberExpr: 1\n"
       "            - Node$Field\n"
       "               Key: \n"
       "                  - Node$StringExpr: k\n"
       "               Value: \n"
       "                  - Node$NumberExpr: 2"},
      {"for i = 1, 3 do end",
       "- Node$NumberForStmt\n"
       "   Name: i\n"
       "   Init: \n"
       "      - Node$NumberExpr: 1\n"
       "   Limit: \n"
       "      - Node$NumberExpr: 3\n"
       "   Step: \n"
       "      <nil>\n"
       "   Stmts: \n"
       "      <empty>"},
      {"x = a != b",
       "- Node$AssignStmt\n"
       "   Lhs: \n"
       "      - Node$IdentExpr: x\n"
       "   Rhs: \n"
       "      - Node$RelationalOpExpr\n"
       "         Operator: ~=\n"
       "         Lhs: \n"
       "            - Node$IdentExpr: a\n"
       "         Rhs: \n"
       "            - Node$IdentExpr: b"},
      {"proc a.b.c:m() end",
       "- Node$FuncDefStmt\n"
       "   Name: \n"
       "      - Node$FuncName\n"
       "         Func: \n"
       "            <nil>\n"
       "         Receiver: \n"
       "            - Node$AttrGetExpr\n"
       "               Object: \n"
       "                  - Node$AttrGetExpr\n"
       "                     Object: \n"
       "                        - Node$IdentExpr: a\n"
       "                     Key: \n"
       "                        - Node$StringExpr: b\n"
       "               Key: \n"
       "                  - Node$StringExpr: c\n"
       "         Method: m\n"
       "   Func: \n"
       "      - Node$ProcExpr\n"
       "         ParList: \n"
       "            - Node$ParList\n"
       "               HasVargs: false\n"
       "               Names: \n"
       "                  <empty>\n"
       "         Stmts: \n"
       "            <empty>"},
      {"if a then x() elseif b then y() elseif c then z() else w() end",
       "- Node$IfStmt\n"
       "   Condition: \n"
       "      - Node$IdentExpr: a\n"
       "   Then: \n"
       "      - Node$FuncCallStmt\n"
       "         Expr: \n"
       "            - Node$FuncCallExpr\n"
       "               Func: \n"
       "                  - Node$IdentExpr: x\n"
       "               Receiver: \n"
       "                  <nil>\n"
       "               Method: \n"
       "               Args: \n"
       "                  <empty>\n"
       "               AdjustRet: false\n"
       "   Else: \n"
       "      - Node$IfStmt\n"
       "         Condition: \n"
       "            - Node$IdentExpr: b\n"
       "         Then: \n"
       "            - Node$FuncCallStmt\n"
       "               Expr: \n"
       "                  - Node$FuncCallExpr\n"
       "                     Func: \n"
       "                        - Node$IdentExpr: y\n"
       "                     Receiver: \n"
       "                        <nil>\n"
       "                     Method: \n"
       "                     Args: \n"
       "                        <empty>\n"
       "                     AdjustRet: false\n"
       "         Else: \n"
       "            - Node$IfStmt\n"
       "               Condition: \n"
       "                  - Node$IdentExpr: c\n"
       "               Then: \n"
       "                  - Node$FuncCallStmt\n"
       "                     Expr: \n"
       "                        - Node$FuncCallExpr\n"
       "                           Func: \n"
       "                              - Node$IdentExpr: z\n"
       "                           Receiver: \n"
       "                              <nil>\n"
       "                           Method: \n"
       "                           Args: \n"
       "                              <empty>\n"
       "                           AdjustRet: false\n"
       "               Else: \n"
       "                  - Node$FuncCallStmt\n"
       "                     Expr: \n"
       "                        - Node$FuncCallExpr\n"
       "                           Func: \n"
       "                              - Node$IdentExpr: w\n"
       "                           Receiver: \n"
       "                              <nil>\n"
       "                           Method: \n"
       "                           Args: \n"
       "                              <empty>\n"
       "                           AdjustRet: false"},
      {"x = {1, n = 2, [3] = 4;}",
       "- Node$AssignStmt\n"
       "   Lhs: \n"
       "      - Node$IdentExpr: x\n"
       "   Rhs: \n"
       "      - Node$OAListExpr\n"
       "         Fields: \n"
       "            - Node$Field\n"
       "               Key: \n"
       "                  <nil>\n"
       "               Value: \n"
       "                  - Node$NumberExpr: 1\n"
       "            - Node$Field\n"
       "               Key: \n"
       "                  - Node$StringExpr: n\n"
       "               Value: \n"
       "                  - Node$NumberExpr: 2\n"
       "            - Node$Field\n"
       "               Key: \n"
       "                  - Node$NumberExpr: 3\n"
       "               Value: \n"
       "                  - Node$NumberExpr: 4"},
      {"dcl a, b = ..., 'x\\\ny'",
       "- Node$LocalAssignStmt\n"
       "   Names: \n"
       "      a\n"
       "      b\n"
       "   Exprs: \n"
       "      <empty>\n"
       "      - Node$StringExpr: x\n"
       "y"},
      {"dcl proc f(a, ...) return a end",
       "- Node$LocalAssignStmt\n"
       "   Names: \n"
       "      f\n"
       "   Exprs: \n"
       "      - Node$ProcExpr\n"
       "         ParList: \n"
       "            - Node$ParList\n"
       "               HasVargs: true\n"
       "               Names: \n"
       "                  a\n"
       "         Stmts: \n"
       "            - Node$ReturnStmt\n"
       "               Exprs: \n"
       "                  - Node$IdentExpr: a"},
      {"for k, v in pairs(t) do break end",
       "- Node$GenericForStmt\n"
       "   Names: \n"
       "      k\n"
       "      v\n"
       "   Exprs: \n"
       "      - Node$FuncCallExpr\n"
       "         Func: \n"
       "            - Node$IdentExpr: pairs\n"
       "         Receiver: \n"
       "            <nil>\n"
       "         Method: \n"
       "         Args: \n"
       "            - Node$IdentExpr: t\n"
       "         AdjustRet: false\n"
       "   Stmts: \n"
       "      <empty>"},
      {"o:m 's'",
       "- Node$FuncCallStmt\n"
       "   Expr: \n"
       "      - Node$FuncCallExpr\n"
       "         Func: \n"
       "            <nil>\n"
       "         Receiver: \n"
       "            - Node$IdentExpr: o\n"
       "         Method: m\n"
       "         Args: \n"
       "            - Node$StringExpr: s\n"
       "         AdjustRet: false"},
      {"x = (f())",
       "- Node$AssignStmt\n"
       "   Lhs: \n"
       "      - Node$IdentExpr: x\n"
       "   Rhs: \n"
       "      - Node$FuncCallExpr\n"
       "         Func: \n"
       "            - Node$IdentExpr: f\n"
       "         Receiver: \n"
       "            <nil>\n"
       "         Method: \n"
       "         Args: \n"
       "            <empty>\n"
       "         AdjustRet: true"},
      {"repeat until #t",
       "- Node$RepeatStmt\n"
       "   Condition: \n"
       "      - Node$UnaryLenOpExpr\n"
       "         Expr: \n"
       "            - Node$IdentExpr: t\n"
       "   Stmts: \n"
       "      <empty>"},
  };
  for (const Case& c : cases) EXPECT_EQ(DumpOf(c.in), c.want) << c.in;
}

// One script with every construct, against its golden dump.
TEST(Parser, DumpGolden) {
  std::string path = ztest::SourceDir() + "/oa/oap/testdata/constructs.oa";
  auto in = FileReader::Open(path);
  ASSERT_TRUE(in) << in.error().text();
  // The chunk name is the bare file name, so an error text does not depend on where the source
  // tree lies.
  ParseResult r = Parse(*in, "constructs.oa");
  ASSERT_TRUE(r) << r.error().Text();
  // Dump gives no final newline, so one is added to match a golden text that ends in one.
  ztest::ExpectGolden(Dump(r.Stmts()) + "\n", "oa/oap/testdata/constructs.golden");
}

// From loosest to tightest, the cases give: or below the comparisons, then "..", then + and -,
// then * / %, then the unary operators, then ^. Also, "and" binds tighter than "or". Concatenation
// and ^ group to the right, so 2^3^2 is 2^(3^2), while the others shown group to the left, so 1 ==
// 2 == 3 compares (1 == 2) with 3. A unary operator may still be the right operand of ^, as in
// a^-b.
TEST(Parser, Precedence) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"-a^b", "(neg (^ a b))"},
      {"a^-b", "(^ a (neg b))"},
      {"2^3^2", "(^ 2 (^ 3 2))"},
      {"not a == b", "(== (not a) b)"},
      {"a .. b + c", "(.. a (+ b c))"},
      {"a < b .. c", "(< a (.. b c))"},
      {"a .. b .. c", "(.. a (.. b c))"},
      {"1 == 2 == 3", "(== (== 1 2) 3)"},
      {"a - b - c", "(- (- a b) c)"},
      {"a + b * c % d", "(+ a (% (* b c) d))"},
      {"a or b and c", "(or a (and b c))"},
      {"a and b or c", "(or (and a b) c)"},
      {"-a + #b * not c", "(+ (neg a) (* (# b) (not c)))"},
      {"a <= b != c >= d", "(>= (~= (<= a b) c) d)"},
      {"(a + b) * c", "(* (+ a b) c)"},
      {"a / b > c or d", "(or (> (/ a b) c) d)"},
  };
  for (const Case& c : cases) {
    // An expression alone is not a statement unless it is a call, so each one is parsed as the
    // right side of an assignment and taken from there.
    ParseResult r = ParseText("x = " + std::string(c.in), "t");
    // Must stop the test on failure: the list would be empty, and at(0) below would throw.
    ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
    auto* assign = As<AssignStmt>(r.Stmts().at(0).get());
    ASSERT_NE(assign, nullptr);
    EXPECT_EQ(Sexp(assign->Rhs.at(0).get()), c.want) << c.in;
  }
}

// A node's line is not simply that of its first token. A binary operator takes the line of its
// left operand, but a unary minus that of its operand: "-", line break, "a" gives 2. Parentheses
// move the expression inside to the line of the outermost "(", while its children keep theirs. A
// named proc's ProcExpr starts at its parameter list, an anonymous one at the keyword. In an
// elseif chain only the outer if has a last line, and a repeat ends on the line of its condition.
TEST(Parser, Lines) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"x = (\n(\nf()))", "AssignStmt 1/0, IdentExpr 1/0, FuncCallExpr 1/0, IdentExpr 3/0"},
      {"x = (\na)", "AssignStmt 1/0, IdentExpr 1/0, IdentExpr 1/0"},
      {"\nx, y\n= 1, 2", "AssignStmt 2/0, IdentExpr 2/0, IdentExpr 2/0, NumberExpr 3/0, NumberExpr 3/0"},
      {"do\nx()\nend", "DoBlockStmt 1/3, FuncCallStmt 2/0, FuncCallExpr 2/0, IdentExpr 2/0"},
      {"while a do\nend", "WhileStmt 1/2, IdentExpr 1/0"},
      {"repeat\nuntil\nx", "RepeatStmt 1/3, IdentExpr 3/0"},
      {"if a then\nelseif b then\nelseif c then\nelse\nend",
       "IfStmt 1/5, IdentExpr 1/0, IfStmt 2/0, IdentExpr 2/0, IfStmt 3/0, IdentExpr 3/0"},
      {"for i = 1,\n2 do\nend", "NumberForStmt 1/3, NumberExpr 1/0, NumberExpr 2/0"},
      {"for k in p do\n\nend", "GenericForStmt 1/3, IdentExpr 1/0"},
      {"proc a.\nb(\n)\nend", "FuncDefStmt 1/4, AttrGetExpr 2/0, IdentExpr 1/0, StringExpr 2/0, ProcExpr 2/4"},
      {"proc a:\nm() end", "FuncDefStmt 1/2, IdentExpr 1/0, ProcExpr 2/2"},
      {"dcl proc f\n(\n)\nend", "LocalAssignStmt 1/4, ProcExpr 2/4"},
      {"dcl a,\nb", "LocalAssignStmt 1/0"},
      {"x = proc\n(\n) end", "AssignStmt 1/0, IdentExpr 1/0, ProcExpr 1/3"},
      {"return\n1", "ReturnStmt 1/0, NumberExpr 2/0"},
      {"while x do\nbreak\nend", "WhileStmt 1/3, IdentExpr 1/0, BreakStmt 2/0"},
      {"x =\n{\nn\n= 1}", "AssignStmt 1/0, IdentExpr 1/0, OAListExpr 2/0, StringExpr 3/0, NumberExpr 4/0"},
      {"x = a\n+ b", "AssignStmt 1/0, IdentExpr 1/0, ArithmeticOpExpr 1/0, IdentExpr 1/0, IdentExpr 2/0"},
      {"x = -\na", "AssignStmt 1/0, IdentExpr 1/0, UnaryMinusOpExpr 2/0, IdentExpr 2/0"},
      {"o\n:m()", "FuncCallStmt 1/0, FuncCallExpr 1/0, IdentExpr 1/0"},
      {"a\n.b\n= 1", "AssignStmt 1/0, AttrGetExpr 1/0, IdentExpr 1/0, StringExpr 2/0, NumberExpr 3/0"},
      {"x = t[\nk]", "AssignStmt 1/0, IdentExpr 1/0, AttrGetExpr 1/0, IdentExpr 1/0, IdentExpr 2/0"},
      {"f\n{1}", "FuncCallStmt 1/0, FuncCallExpr 1/0, IdentExpr 1/0, OAListExpr 2/0, NumberExpr 2/0"},
      {"x = true or\nfalse and nil or ...",
       "AssignStmt 1/0, IdentExpr 1/0, LogicalOpExpr 1/0, LogicalOpExpr 1/0, TrueExpr 1/0, LogicalOpExpr 2/0, "
       "FalseExpr 2/0, NilExpr 2/0, Comma3Expr 2/0"},
  };
  for (const Case& c : cases) {
    ParseResult r = ParseText(c.in, "t");
    ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
    // Made anew for each case because its output accumulates; the loop then joins all top-level
    // statements of that one script.
    LineWalker w;
    for (const auto& s : r.Stmts()) w.Walk(s.get());
    EXPECT_EQ(w.out, c.want) << c.in;
  }
}

// Accepted forms (the dumps above show trees; these only must parse).
TEST(Parser, Accepts) {
  // Several of these sit next to a rejected form in the table of errors. {1,,2} parses but {,}
  // does not. A string argument may begin a new line, and so may a "(" after a comment that ends
  // the line, while a plain line break before (x) is ambiguous. "local" is an ordinary name here,
  // and "func" works like "proc".
  for (std::string_view in : {
           "x = 1;", "return 1;", "x = {1,}", "x = {1;2,}", "x = {1,,2}", "f 's'", "f {1}", "f()()", "o:m 's'",
           "x = f{}.a", "proc f(...) end", "proc f(a, ...) end", "dcl proc f() end", "f // note\n(x)",
           "f\n(g(x))", "f\n'x'", "(f())", "x = (f())", "x = ((f()))", "a, b.c, d[1] = 1", "f().x = 1",
           "func f() end", "x = func() return end", "do return end", "while true do break end",
           "repeat local = 1 until x", "if x then return end", "x = a|b", "x = a || b", "x = 0x10 + .5 + 1e3",
       }) {
    ParseResult r = ParseText(in, "t");
    EXPECT_TRUE(r) << in << ": " << (r ? "" : r.error().Text());
  }
}

// Texts read: chunk, (line,column) and the token, or "End input" when the script ran out, then the
// message. The column is that of the token's last byte: in "x then" the keyword covers columns 3
// to 6 and 6 is reported. A string token is shown without its quotes, but its column is that of
// the closing quote, 11 for the second string in x = 'a' 'b'. Errors surface at the token that
// cannot follow, so a.b before a line starting with c is reported at (2,1).
TEST(Parser, Errors) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      // An expression statement that is not a call.
      {"x", "t End input - parse error\n"},
      {"a.b\nc = 1", "t (2,1) 'c'? - parse error\n"},
      {"(f)", "t End input - parse error\n"},
      {"x then", "t (1,6) 'then'? - parse error\n"},
      {"(a) = 1", "t (1,5) '='? - parse error\n"},
      // A call's "(" at the start of a line.
      {"f\n(x)", "t (2,1) '('? - ambiguous syntax (proc call x new statement)\n"},
      {"f(a)\n(b)", "t (2,1) '('? - ambiguous syntax (proc call x new statement)\n"},
      {"x = g\n  ()", "t (2,3) '('? - ambiguous syntax (proc call x new statement)\n"},
      // Syntax errors, at the last byte of the token that cannot follow.
      {"x = 1\ny = 2\nif then", "t (3,7) 'then'? - syntax error\n"},
      {"return; x = 1", "t (1,9) 'x'? - syntax error\n"},
      {"return return", "t (1,13) 'return'? - syntax error\n"},
      {"while x do break; y() end", "t (1,19) 'y'? - syntax error\n"},
      {"dcl a.b = 1", "t (1,6) ''? - syntax error\n"},
      {"proc f.g:h.i() end", "t (1,11) ''? - syntax error\n"},
      {"x = a:b", "t End input - syntax error\n"},
      {"x = a:b.c()", "t (1,8) ''? - syntax error\n"},
      {"x = {;}", "t (1,6) ';'? - syntax error\n"},
      {"x = {,}", "t (1,6) ','? - syntax error\n"},
      {"f() = 1", "t (1,5) '='? - syntax error\n"},
      {"dcl proc f.g() end", "t (1,11) ''? - syntax error\n"},
      {"if x then\ny = 1 end end", "t (2,13) 'end'? - syntax error\n"},
      {"x = 1 +", "t End input - syntax error\n"},
      {"f(", "t End input - syntax error\n"},
      {"proc f(a, b c) end", "t (1,13) 'c'? - syntax error\n"},
      {"for i = 1 do end", "t (1,12) 'do'? - syntax error\n"},
      {"x = 'a' 'b'", "t (1,11) 'b'? - syntax error\n"},
      // Lexical errors end the parse the same way.
      {"x = 1 ~ 2", "t (1,7) '~'? - Symbol is not valid\n"},
      {"x = !y", "t (1,5) '!'? - '!' is not valid here\n"},
      {"s = 'abc", "t End input - truncated string\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorOf(c.in), c.want) << c.in;
}

// A script cut short is told by line -1 (the interactive mode asks for
// another line then); other errors carry their line.
TEST(Parser, ErrorRecord) {
  ParseResult r = ParseText("if x then\n  y()\n", "chunk");
  ASSERT_FALSE(r);
  // The final newline does not change this: the block is still open when the input ends, so the
  // line is -1 and not 2 or 3.
  EXPECT_EQ(r.error().Pos.Line, -1);
  EXPECT_EQ(r.error().Message, "syntax error");
  EXPECT_EQ(r.error().Pos.Source, "chunk");
  // The call in the unfinished block was complete, yet no partial tree is handed out.
  EXPECT_TRUE(r.Stmts().empty());
  r = ParseText("x = 1\nx = )", "chunk");
  ASSERT_FALSE(r);
  // Here the input had not run out, so the real position is kept: ")" is the fifth byte of the
  // second line.
  EXPECT_EQ(r.error().Pos.Line, 2);
  EXPECT_EQ(r.error().Pos.Column, 5);
  EXPECT_EQ(r.error().Token, ")");
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  // Takes the full size at once, as the deep cases append up to 100,000 copies. n must not be
  // negative: converted to an unsigned size it would ask for an impossible length.
  out.reserve(s.size() * n);
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Nesting beyond the limit is an error, however it is built; nothing runs
// out of stack.
TEST(Parser, DeepNestingIsAnError) {
  // A hundred times kMaxNesting. Brackets are not the only way to get deep: a sum groups to the
  // left, so 1 + 1 + 1 is (+ (+ 1 1) 1) and each further term pushes the first one a level down.
  // Chains of calls, fields and indexes grow the same way, and each elseif nests inside the one
  // before. A limit on open brackets alone would let those through.
  constexpr int kDeep = 100'000;
  struct Case {
    std::string name, in;
  } cases[] = {
      {"parentheses", "x = " + Repeat("(", kDeep) + "1" + Repeat(")", kDeep)},
      {"concatenation", "x = a" + Repeat(" .. a", kDeep)},
      {"sum", "x = 1" + Repeat(" + 1", kDeep)},
      {"unary minus", "x = " + Repeat("- ", kDeep) + "1"},
      {"not", "x = " + Repeat("not ", kDeep) + "1"},
      {"powers", "x = 2" + Repeat(" ^ 2", kDeep)},
      {"blocks", Repeat("do ", kDeep) + Repeat("end ", kDeep)},
      {"lists", "x = " + Repeat("{", kDeep) + Repeat("}", kDeep)},
      {"procs", "x = " + Repeat("proc() return ", kDeep) + "1" + Repeat(" end", kDeep)},
      {"calls", "f" + Repeat("(f", kDeep) + Repeat(")", kDeep)},
      {"call chain", "f" + Repeat("()", kDeep)},
      {"fields", "x = a" + Repeat(".b", kDeep)},
      {"indexes", "x = a" + Repeat("[a", kDeep) + Repeat("]", kDeep)},
      {"elseif", "if a then" + Repeat(" elseif a then", kDeep) + " end"},
      {"ifs", Repeat("if a then ", kDeep) + Repeat("end ", kDeep)},
  };
  for (const Case& c : cases) {
    ParseResult r = ParseText(c.in, "t");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message, kMsgTooDeep) << c.name;
    // Each script is a single line, and the limit is reported at a real position. A -1 here would
    // make an interactive caller ask for more input for a script that can never parse.
    EXPECT_EQ(r.error().Pos.Line, 1) << c.name;
  }
}

TEST(Parser, NestingWithinTheLimit) {
  // Two of the scripts repeat only half as often; each copy of "{f(" opens a list and a call, so
  // 200 copies make 400 nested constructs. Even at two levels for each construct that is 800,
  // still under the limit of 1000.
  constexpr int kDepth = 400;
  for (const std::string& in : {
           "x = " + Repeat("(", kDepth) + "1" + Repeat(")", kDepth),
           "x = a" + Repeat(" .. a", kDepth),
           Repeat("while a do ", kDepth / 2) + Repeat("end ", kDepth / 2),
           "x = " + Repeat("{f(", kDepth / 2) + Repeat(")}", kDepth / 2),
           "if a then" + Repeat(" elseif a then", kDepth) + " else end",
       }) {
    ParseResult r = ParseText(in, "t");
    // Only the start of the script goes into the message, since the elseif chain alone runs to
    // more than 5,000 bytes.
    EXPECT_TRUE(r) << in.substr(0, 40) << ": " << (r ? "" : r.error().Text());
  }
}

// A reader that hands out one byte per read, then fails.
class FailingReader final : public Reader {
 public:
  // Keeps a view and no copy, so the text must outlive the reader; the test passes a literal.
  explicit FailingReader(std::string_view text) : text_(text) {}
  core::Result<std::size_t> Read(char* buf, std::size_t) override {
    // Once the text is used up, each read fails instead of reporting the end of input, so a parser
    // that mixed up the two would give a different error.
    if (text_.empty()) return core::Error::New("read s.oa: input/output error");
    // The buffer size is ignored, so the caller must offer room for at least one byte. Tokens
    // longer than a byte always arrive over several reads.
    buf[0] = text_[0];
    text_.remove_prefix(1);
    return std::size_t{1};
  }

 private:
  std::string_view text_;
};

TEST(Parser, ReadersAndFiles) {
  FailingReader failing("x = 1\n/* the rest is unreadable");
  ParseResult r = Parse(failing, "s.oa");
  ASSERT_FALSE(r);
  // The reader's error text becomes the message, and the position is the last byte read: the
  // comment's opening line is 25 bytes long. The line stays 2 and not -1, so a failed read is not
  // mistaken for a script cut short.
  EXPECT_EQ(r.error().Text(), "s.oa (2,25) ''? - read s.oa: input/output error\n");

  core::TextSource text{std::string("x = 1\r\ny = 2")};
  // Cut every three bytes, as the size passed here asks, the text has its carriage return at the
  // end of the second piece and the line feed at the start of the third, so the pair must be
  // recognised across a refill.
  core::BufReader small(text, 3);  // a caller's own buffered reader, read as it is
  r = Parse(small, "s");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r.Stmts().size(), 2u);
  EXPECT_EQ(r.Stmts()[1]->Line(), 2);

  // A missing file is reported by Open itself, with the path in the text, before there is a reader
  // to parse from.
  auto missing = FileReader::Open("/nonexistent/x.oa");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open /nonexistent/x.oa: no such file or directory");
}

}  // namespace
}  // namespace oa::oap
