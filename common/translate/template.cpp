#include "common/translate/template.h"

#include <cctype>
#include <cstdlib>
#include <optional>
#include <variant>

namespace translate {

namespace {

struct Dot {};
struct Field {
  std::vector<std::string> path;  // ".a.b" is {"a", "b"}
};
using Operand = std::variant<Dot, Field, Value>;  // a Value is a literal

struct Command {
  std::string func;               // "" for a lone operand, else "printf"
  std::vector<Operand> operands;  // the operand, or the function's arguments
};

struct Action {
  std::vector<Command> pipeline;
  std::string source;  // the action's text, for error messages
  int line = 1;
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

}  // namespace

struct Template::Node {
  std::variant<std::string, Action> v;
};

namespace {

class ActionParser {
 public:
  ActionParser(std::string_view name, std::string_view body, int line) : name_(name), s_(body), line_(line) {}

  core::Result<Action> Parse() {
    Action a;
    a.source = std::string(s_);
    a.line = line_;
    while (true) {
      auto cmd = command();
      if (!cmd) return cmd.error();
      a.pipeline.push_back(std::move(*cmd));
      skipSpace();
      if (i_ >= s_.size()) break;
      if (s_[i_] != '|') return fail("unexpected \"" + std::string(1, s_[i_]) + "\" in command");
      ++i_;
    }
    return a;
  }

 private:
  core::Result<Command> command() {
    Command c;
    skipSpace();
    if (i_ >= s_.size()) return fail("missing value for command");
    if (std::isalpha(static_cast<unsigned char>(s_[i_]))) {
      std::size_t start = i_;
      while (i_ < s_.size() && isIdentChar(s_[i_])) ++i_;
      c.func = std::string(s_.substr(start, i_ - start));
      if (c.func != "printf") return fail("function \"" + c.func + "\" not defined");
    }
    while (true) {
      skipSpace();
      if (i_ >= s_.size() || s_[i_] == '|') break;
      auto op = operand();
      if (!op) return op.error();
      c.operands.push_back(std::move(*op));
      if (c.func.empty() && c.operands.size() > 1) return fail("can't give argument to non-function");
    }
    if (c.func.empty() && c.operands.empty()) return fail("missing value for command");
    return c;
  }

  core::Result<Operand> operand() {
    char ch = s_[i_];
    if (ch == '.') {
      ++i_;
      if (i_ >= s_.size() || !isIdentChar(s_[i_])) return Operand(Dot{});
      Field f;
      while (true) {
        std::size_t start = i_;
        while (i_ < s_.size() && isIdentChar(s_[i_])) ++i_;
        if (start == i_) return fail("bad field name");
        f.path.emplace_back(s_.substr(start, i_ - start));
        if (i_ < s_.size() && s_[i_] == '.') {
          ++i_;
          continue;
        }
        break;
      }
      return Operand(std::move(f));
    }
    if (ch == '"') return quoted();
    if (ch == '`') {
      auto end = s_.find('`', i_ + 1);
      if (end == std::string_view::npos) return fail("unterminated raw quoted string");
      std::string v(s_.substr(i_ + 1, end - i_ - 1));
      i_ = end + 1;
      return Operand(Value(std::move(v)));
    }
    if (std::isdigit(static_cast<unsigned char>(ch)) || ch == '-' || ch == '+') return number();
    return fail("unexpected \"" + std::string(1, ch) + "\" in operand");
  }

  core::Result<Operand> quoted() {
    std::string out;
    ++i_;
    while (i_ < s_.size() && s_[i_] != '"') {
      char c = s_[i_++];
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= s_.size()) break;
      char e = s_[i_++];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        case '\'': out += '\''; break;
        default: return fail("invalid syntax in quoted string");
      }
    }
    if (i_ >= s_.size()) return fail("unterminated quoted string");
    ++i_;
    return Operand(Value(std::move(out)));
  }

  core::Result<Operand> number() {
    std::size_t start = i_;
    ++i_;
    while (i_ < s_.size() && (isIdentChar(s_[i_]) || s_[i_] == '.')) ++i_;
    std::string text(s_.substr(start, i_ - start));
    char* end = nullptr;
    long long n = std::strtoll(text.c_str(), &end, 10);
    if (end != nullptr && *end == '\0') return Operand(Value(static_cast<std::int64_t>(n)));
    double d = std::strtod(text.c_str(), &end);
    if (end != nullptr && *end == '\0') return Operand(Value(d));
    return fail("bad number syntax: \"" + text + "\"");
  }

  void skipSpace() {
    while (i_ < s_.size() && isSpace(s_[i_])) ++i_;
  }

  core::Error fail(const std::string& what) const {
    return core::Error::New("template: " + std::string(name_) + ":" + std::to_string(line_) + ": " + what);
  }

  std::string_view name_;
  std::string_view s_;
  int line_;
  std::size_t i_ = 0;
};

// What evaluating an operand or command gives.
struct Evaluated {
  enum Kind { kValue, kNoValue, kMap } kind = kValue;
  Value value;
};

}  // namespace

core::Result<Template> Template::Parse(std::string_view name, std::string_view text) {
  Template t;
  t.name_ = std::string(name);
  t.source_ = std::string(text);
  auto nodes = std::make_shared<std::vector<Node>>();
  std::size_t i = 0;
  int line = 1;
  auto countLines = [&line](std::string_view s) {
    for (char c : s) line += c == '\n';
  };
  while (i < text.size()) {
    std::size_t open = text.find("{{", i);
    std::string literal(text.substr(i, open == std::string_view::npos ? std::string_view::npos : open - i));
    if (open == std::string_view::npos) {
      nodes->push_back({std::move(literal)});
      break;
    }
    std::size_t bodyStart = open + 2;
    if (bodyStart + 1 < text.size() && text[bodyStart] == '-' && isSpace(text[bodyStart + 1])) {
      while (!literal.empty() && isSpace(literal.back())) literal.pop_back();
      ++bodyStart;
    }
    countLines(text.substr(i, open - i));
    if (!literal.empty()) nodes->push_back({std::move(literal)});
    std::size_t close = text.find("}}", bodyStart);
    if (close == std::string_view::npos) {
      return core::Error::New("template: " + t.name_ + ":" + std::to_string(line) + ": unclosed action");
    }
    std::size_t bodyEnd = close;
    bool trimAfter = false;
    if (bodyEnd >= bodyStart + 2 && text[bodyEnd - 1] == '-' && isSpace(text[bodyEnd - 2])) {
      --bodyEnd;
      trimAfter = true;
    }
    auto action = ActionParser(t.name_, text.substr(bodyStart, bodyEnd - bodyStart), line).Parse();
    if (!action) return action.error();
    nodes->push_back({std::move(*action)});
    countLines(text.substr(open, close + 2 - open));
    i = close + 2;
    if (trimAfter) {
      while (i < text.size() && isSpace(text[i])) {
        line += text[i] == '\n';
        ++i;
      }
    }
  }
  t.nodes_ = std::move(nodes);
  return t;
}

core::Result<std::string> Template::Execute(const Params& params) const {
  std::string out;
  if (!nodes_) return out;
  for (const auto& node : *nodes_) {
    if (const auto* text = std::get_if<std::string>(&node.v)) {
      out += *text;
      continue;
    }
    const Action& action = std::get<Action>(node.v);
    auto fail = [&](const std::string& what) {
      return core::Error::New("template: " + name_ + ":" + std::to_string(action.line) + ": executing \"" + name_ +
                              "\" at <" + action.source + ">: " + what);
    };
    auto eval = [&](const Operand& op) -> core::Result<Evaluated> {
      if (std::holds_alternative<Dot>(op)) return Evaluated{Evaluated::kMap, {}};
      if (const auto* lit = std::get_if<Value>(&op)) return Evaluated{Evaluated::kValue, *lit};
      const auto& path = std::get<Field>(op).path;
      auto it = params.find(path[0]);
      if (path.size() > 1) {
        std::string type = it == params.end() ? "<nil>" : "a non-map value";
        return fail("can't evaluate field " + path[1] + " in " + type);
      }
      if (it == params.end()) return Evaluated{Evaluated::kNoValue, {}};
      return Evaluated{Evaluated::kValue, it->second};
    };
    std::optional<Evaluated> piped;
    for (const auto& cmd : action.pipeline) {
      if (cmd.func.empty()) {
        if (piped) return fail("can't give argument to non-function");
        auto r = eval(cmd.operands[0]);
        if (!r) return r.error();
        piped = std::move(*r);
        continue;
      }
      // printf: the format, then its values; a piped value comes last.
      std::vector<Evaluated> args;
      for (const auto& op : cmd.operands) {
        auto r = eval(op);
        if (!r) return r.error();
        args.push_back(std::move(*r));
      }
      if (piped) args.push_back(std::move(*piped));
      if (args.empty()) return fail("wrong number of args for printf: want at least 1 got 0");
      const auto* format = std::get_if<std::string>(&args[0].value.rep());
      if (args[0].kind != Evaluated::kValue || format == nullptr) {
        return fail("wrong type for value; expected string");
      }
      std::vector<Value> values;
      for (std::size_t k = 1; k < args.size(); ++k) {
        values.push_back(args[k].kind == Evaluated::kMap ? Value(ParamsText(params)) : args[k].value);
      }
      piped = Evaluated{Evaluated::kValue, Value(FormatValues(*format, values))};
    }
    switch (piped->kind) {
      case Evaluated::kNoValue: out += "<no value>"; break;
      case Evaluated::kMap: out += ParamsText(params); break;
      case Evaluated::kValue: out += piped->value.Text(); break;
    }
  }
  return out;
}

}  // namespace translate
