/*
 * Turns template text into a list of nodes and later runs that list to build a string. Parser
 * makes one pass over the source and emits text nodes and action nodes; an action holds a pipeline
 * of commands whose operands are fields, literals, function names or nested pipelines.
 * Template::Parse keeps the nodes behind a shared pointer to const, so copies of a Template share
 * one parsed form. Template::Execute hands each action to a Runner, which reads data through the
 * resolver and calls functions from the table given for that run. In both phases the first error
 * ends the work and no partial result is returned.
 */
#include "common/core/template.h"

#include <cctype>
#include <optional>
#include <variant>

namespace core {

namespace {

// Declared early to break a cycle: a Pipeline is made of Operands, and an Operand may lead back to
// a Pipeline.
struct Pipeline;

struct FieldRef {
  std::vector<std::string> path;
  std::string source;  // as written, for error texts
};
struct Literal {
  TemplateValue value;
};
struct Ident {
  std::string name;
};
// The nested pipeline sits behind a pointer because Pipeline is still incomplete here and the
// variant could not hold it by value.
struct SubPipe {
  std::shared_ptr<Pipeline> pipe;
};
using Operand = std::variant<FieldRef, Literal, Ident, SubPipe>;
using Command = std::vector<Operand>;

struct Pipeline {
  std::vector<Command> commands;
};

}  // namespace

// The line matters only for actions, where it goes into run-time errors; text nodes can't fail and
// keep the default 1.
struct Template::Node {
  bool is_text = true;
  std::string text;
  int line = 1;
  Pipeline pipe;
};

namespace {

// Holds references to the name, the function table and the literal reader, so all three must
// outlive the parser. Outside an action Run keeps its own position; inside one, pos_ is the cursor
// that the Parse methods share and advance.
class Parser {
 public:
  Parser(const std::string& name, std::string_view src, const TemplateFunctions& fns, const TemplateLiteral& literal)
      : name_(name), src_(src), fns_(fns), literal_(literal) {}

  core::Result<std::vector<Template::Node>> Run() {
    std::vector<Template::Node> nodes;
    std::size_t pos = 0;
    while (pos < src_.size()) {
      std::size_t open = src_.find("{{", pos);
      std::string text(src_.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos));
      if (open == std::string_view::npos) {
        AddText(nodes, std::move(text));
        break;
      }
      std::size_t p = open + 2;
      // A minus is a trim mark only when white space follows it, so "{{- 3}}" trims and writes 3,
      // while "{{-3}}" reads the number -3.
      bool trim_left = p + 1 < src_.size() && src_[p] == '-' && IsSpace(src_[p + 1]);
      if (trim_left) {
        while (!text.empty() && IsSpace(text.back())) text.pop_back();
        p += 1;
      }
      AddText(nodes, std::move(text));
      // Errors inside an action that spans several lines therefore name the line of its "{{", not
      // the line of the failing token.
      line_ = LineAt(open);
      // Comment.
      std::size_t q = p;
      while (q < src_.size() && IsSpace(src_[q])) ++q;
      // Comments are taken out before the pipeline parser runs, because "/" starts no operand and
      // would be refused there. A comment leaves no node behind.
      if (src_.substr(q, 2) == "/*") {
        std::size_t end = src_.find("*/", q + 2);
        if (end == std::string_view::npos) return Fail("unclosed comment");
        std::size_t r = end + 2;
        bool trim_right = false;
        while (r < src_.size() && IsSpace(src_[r])) ++r;
        if (src_.substr(r, 3) == "-}}") {
          trim_right = true;
          // Steps over the minus only, which leaves "}}" for the same closing check that an
          // untrimmed comment goes through.
          r += 1;
        }
        if (src_.substr(r, 2) != "}}") return Fail("comment ends before closing delimiter");
        pos = r + 2;
        if (trim_right) pos = SkipSpace(pos);
        continue;
      }
      pos_ = p;
      auto pipe = ParsePipeline(false);
      if (!pipe) return pipe.error();
      SkipBlanks();
      bool trim_right = false;
      if (pos_ < src_.size() && src_[pos_] == '-' && src_.substr(pos_ + 1, 2) == "}}") {
        trim_right = true;
        ++pos_;
      }
      if (src_.substr(pos_, 2) != "}}") {
        if (pos_ >= src_.size()) return Fail("unclosed action");
        return Fail(std::string("unexpected \"") + src_[pos_] + "\" in command");
      }
      pos = pos_ + 2;
      if (trim_right) pos = SkipSpace(pos);
      // An empty pipeline must be refused here, since Runner::Eval dereferences the value of the
      // last command without a test.
      if (pipe->commands.empty()) return Fail("missing value for command");
      Template::Node n;
      n.is_text = false;
      n.line = line_;
      n.pipe = std::move(*pipe);
      nodes.push_back(std::move(n));
    }
    return nodes;
  }

 private:
  static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  std::size_t SkipSpace(std::size_t p) const {
    while (p < src_.size() && IsSpace(src_[p])) ++p;
    return p;
  }
  void SkipBlanks() { pos_ = SkipSpace(pos_); }

  int LineAt(std::size_t p) const {
    int n = 1;
    for (std::size_t i = 0; i < p && i < src_.size(); ++i)
      if (src_[i] == '\n') ++n;
    return n;
  }

  static void AddText(std::vector<Template::Node>& nodes, std::string text) {
    // Empty pieces are dropped, such as the text between two adjacent actions or a blank run that
    // was trimmed away completely.
    if (text.empty()) return;
    Template::Node n;
    n.text = std::move(text);
    nodes.push_back(std::move(n));
  }

  core::Error Fail(std::string_view what) const {
    return core::Error::New("template: " + name_ + ":" + std::to_string(line_) + ": " + std::string(what));
  }

  bool AtActionEnd() const {
    if (src_.substr(pos_, 2) == "}}") return true;
    return src_.substr(pos_, 3) == "-}}" || (pos_ < src_.size() && src_[pos_] == '-' && src_.substr(pos_ + 1, 2) == "}}");
  }

  // A pipeline up to "}}" (or ")" when nested).
  core::Result<Pipeline> ParsePipeline(bool nested) {
    Pipeline pipe;
    Command cmd;
    // Operands collect in cmd until a "|" or the end of the pipeline closes the command. An empty
    // cmd is not stored, so each stored command has a front operand.
    for (;;) {
      SkipBlanks();
      if (pos_ >= src_.size()) return Fail(nested ? "unclosed left paren" : "unclosed action");
      char c = src_[pos_];
      // This test has to come before ParseOperand: a minus also starts a number, and the "-" of
      // "-}}" would otherwise be read as one.
      if (AtActionEnd()) {
        if (nested) return Fail("unclosed left paren");
        break;
      }
      if (nested && c == ')') {
        ++pos_;
        break;
      }
      if (c == '|') {
        if (cmd.empty()) return Fail("missing command before |");
        pipe.commands.push_back(std::move(cmd));
        // The moved-from vector is only in a valid but unspecified state, so it is emptied before
        // the next command uses it.
        cmd.clear();
        ++pos_;
        continue;
      }
      auto op = ParseOperand();
      if (!op) return op.error();
      cmd.push_back(std::move(*op));
    }
    if (!cmd.empty()) {
      pipe.commands.push_back(std::move(cmd));
    } else if (!pipe.commands.empty()) {
      return Fail("missing command after |");
    }
    // Only a function can take arguments, whether written after it or piped in. So ".A .A" is
    // refused for its second operand, and ".A | .A" because its second stage has no place for the
    // piped value.
    for (std::size_t i = 0; i < pipe.commands.size(); ++i) {
      const Command& c = pipe.commands[i];
      bool is_call = std::holds_alternative<Ident>(c.front());
      if (!is_call && c.size() > 1) return Fail("can't give argument to non-function");
      if (!is_call && i > 0) return Fail("non executable command in pipeline stage " + std::to_string(i + 1));
    }
    // Same guard as in Run for the empty case, here for "()".
    if (nested && pipe.commands.empty()) return Fail("missing value for parenthesized pipeline");
    return pipe;
  }

  core::Result<Operand> ParseOperand() {
    // The caller has skipped blanks and checked that the cursor is inside the source, so reading
    // this character needs no bounds test.
    char c = src_[pos_];
    if (c == '.') {
      FieldRef f;
      const std::size_t begin = pos_;
      ++pos_;
      if (pos_ < src_.size() && IsIdentStart(src_[pos_])) {
        for (;;) {
          std::size_t start = pos_;
          while (pos_ < src_.size() && IsIdentChar(src_[pos_])) ++pos_;
          f.path.emplace_back(src_.substr(start, pos_ - start));
          // A dot extends the path only when a name follows, so ".M.k" gives {"M", "k"}. In ".M."
          // the second dot stays unread and becomes the next operand. A lone "." leaves the path
          // empty.
          if (pos_ + 1 < src_.size() && src_[pos_] == '.' && IsIdentStart(src_[pos_ + 1])) {
            ++pos_;
            continue;
          }
          break;
        }
      }
      f.source = std::string(src_.substr(begin, pos_ - begin));
      return Operand(std::move(f));
    }
    if (c == '"') return ParseQuoted();
    if (c == '`') {
      std::size_t end = src_.find('`', pos_ + 1);
      if (end == std::string_view::npos) return Fail("unterminated raw quoted string");
      // Raw text is passed on without escape handling and may contain line breaks.
      std::string_view raw = src_.substr(pos_ + 1, end - pos_ - 1);
      pos_ = end + 1;
      return literal(raw, false);
    }
    if (c == '(') {
      ++pos_;
      auto sub = ParsePipeline(true);
      if (!sub) return sub.error();
      return Operand(SubPipe{std::make_shared<Pipeline>(std::move(*sub))});
    }
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+') {
      std::size_t start = pos_++;
      // Letters and dots are accepted along with digits, so "1.5h" is one token. Whether it is a
      // valid number is left to the literal reader.
      while (pos_ < src_.size() && (std::isalnum(static_cast<unsigned char>(src_[pos_])) || src_[pos_] == '.'))
        ++pos_;
      return literal(src_.substr(start, pos_ - start), true);
    }
    if (IsIdentStart(c)) {
      std::size_t start = pos_;
      while (pos_ < src_.size() && IsIdentChar(src_[pos_])) ++pos_;
      std::string name(src_.substr(start, pos_ - start));
      // Checking names while parsing makes a misspelled function fail at once, even if its action
      // would never be run.
      if (fns_.find(name) == fns_.end()) return Fail("function \"" + name + "\" not defined");
      return Operand(Ident{std::move(name)});
    }
    return Fail(std::string("unexpected \"") + c + "\" in command");
  }

  core::Result<Operand> ParseQuoted() {
    std::string out;
    // Works on a local position and moves pos_ past the closing quote only on success.
    std::size_t p = pos_ + 1;
    while (p < src_.size() && src_[p] != '"') {
      char c = src_[p];
      // Quoted text can't span lines; a line break ends the loop and is reported as a missing
      // quote.
      if (c == '\n') break;
      if (c == '\\' && p + 1 < src_.size()) {
        char e = src_[p + 1];
        switch (e) {
          case 'n': out += '\n'; break;
          case 't': out += '\t'; break;
          case 'r': out += '\r'; break;
          case '\\': out += '\\'; break;
          case '"': out += '"'; break;
          case '\'': out += '\''; break;
          default: return Fail("invalid syntax in quoted string");
        }
        p += 2;
        continue;
      }
      out += c;
      ++p;
    }
    if (p >= src_.size() || src_[p] != '"') return Fail("unterminated quoted string");
    pos_ = p + 1;
    return literal(out, false);
  }

  core::Result<Operand> literal(std::string_view text, bool number) {
    // With no reader set, numbers and texts alike become plain text with empty data. A reader's
    // refusal is wrapped by Fail, which adds the template name and line.
    if (!literal_) return Operand(Literal{TemplateValue{std::string(text), {}}});
    auto v = literal_(text, number);
    if (!v) return Fail(v.error().text());
    return Operand(Literal{std::move(*v)});
  }

  static bool IsIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
  static bool IsIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

  const std::string& name_;
  std::string_view src_;
  const TemplateFunctions& fns_;
  const TemplateLiteral& literal_;
  std::size_t pos_ = 0;
  int line_ = 1;
};

// Evaluates pipelines for one Execute call. It stores only references, so the name, resolver and
// table must stay alive while it is used.
class Runner {
 public:
  Runner(const std::string& name, const TemplateResolver& resolve, const TemplateFunctions& fns)
      : name_(name), resolve_(resolve), fns_(fns) {}

  core::Result<TemplateValue> Eval(const Pipeline& pipe, int line) {
    // Carries the value from stage to stage. In ".A | join "p"" the first pass stores the value of
    // .A, and the second calls join with "p" and then that value.
    std::optional<TemplateValue> prev;
    for (const Command& cmd : pipe.commands) {
      auto v = EvalCommand(cmd, prev, line);
      if (!v) return v.error();
      prev = std::move(*v);
    }
    return *prev;
  }

 private:
  core::Error Fail(int line, std::string_view what) const {
    return core::Error::New("template: " + name_ + ":" + std::to_string(line) + ": " + std::string(what));
  }

  core::Result<TemplateValue> EvalOperand(const Operand& op, int line) {
    if (const auto* f = std::get_if<FieldRef>(&op)) {
      auto v = resolve_(f->path);
      if (!v) return Fail(line, "executing \"" + name_ + "\" at <" + f->source + ">: " + v.error().text());
      return v;
    }
    if (const auto* l = std::get_if<Literal>(&op)) return l->value;
    if (const auto* s = std::get_if<SubPipe>(&op)) return Eval(*s->pipe, line);
    const auto& id = std::get<Ident>(op);
    // A function name in argument position is a call without arguments; passing it some takes
    // parentheses.
    return Call(id.name, {}, line);
  }

  core::Result<TemplateValue> Call(const std::string& name, const std::vector<TemplateValue>& args, int line) {
    auto it = fns_.find(name);
    // Parse has already checked the name, but Execute may be given a different table, so the
    // lookup can still fail.
    if (it == fns_.end()) return Fail(line, "function \"" + name + "\" not defined");
    auto v = it->second(args);
    if (!v) return Fail(line, "executing \"" + name_ + "\" at <" + name + ">: error calling " + name + ": " + v.error().text());
    return v;
  }

  core::Result<TemplateValue> EvalCommand(const Command& cmd, const std::optional<TemplateValue>& prev, int line) {
    if (const auto* id = std::get_if<Ident>(&cmd.front())) {
      std::vector<TemplateValue> args;
      for (std::size_t i = 1; i < cmd.size(); ++i) {
        auto a = EvalOperand(cmd[i], line);
        if (!a) return a.error();
        args.push_back(std::move(*a));
      }
      // The piped value goes after the written arguments. The first stage has no previous value
      // and gets just what was written.
      if (prev) args.push_back(*prev);
      return Call(id->name, args, line);
    }
    return EvalOperand(cmd.front(), line);
  }

  const std::string& name_;
  const TemplateResolver& resolve_;
  const TemplateFunctions& fns_;
};

}  // namespace

core::Result<Template> Template::Parse(std::string name, std::string_view text, const TemplateFunctions& functions,
                                      const TemplateLiteral& literal) {
  // The parser refers to name, so name may be moved into the result only after Run has returned
  // and its errors have been built.
  Parser p(name, text, functions, literal);
  auto nodes = p.Run();
  if (!nodes) return nodes.error();
  Template t;
  t.name_ = std::move(name);
  t.nodes_ = std::make_shared<const std::vector<Node>>(std::move(*nodes));
  return t;
}

core::Result<std::string> Template::Execute(const TemplateResolver& resolve, const TemplateFunctions& functions) const {
  std::string out;
  // A default-constructed Template has no node list and renders as empty text.
  if (!nodes_) return out;
  Runner r(name_, resolve, functions);
  for (const Node& n : *nodes_) {
    if (n.is_text) {
      out += n.text;
      continue;
    }
    auto v = r.Eval(n.pipe, n.line);
    // Text gathered so far is dropped on failure, so a caller gets the whole output or an error.
    if (!v) return v.error();
    out += v->text;
  }
  return out;
}

}  // namespace core
