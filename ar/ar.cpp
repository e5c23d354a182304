/*
 * Turns one line of text into named values and an ordered word list with a small state machine.
 * ParseArg pulls tokens from the Tokenizer and collects text in `val`; `state` remembers what came
 * last and so decides whether the next token is glued on or starts a new value. emitVal hands a
 * finished value to the option waiting in `lastident`, or numbers it when none waits, and setFlag
 * closes an option that got no value.
 */
#include "ar/ar.h"

#include <string>

#include "ar/artoken.h"

namespace ar {

namespace {

// "++" is not a prefix, so it ends in the invalid-value error.
bool isPrefix(const Token& t) {
  return t.kind == TokKind::Operator && (t.text == "-" || t.text == "--" || t.text == "+" || t.text == "!");
}

bool isBracket(const Token& t) {
  return t.kind == TokKind::Operator && t.text.size() == 1 && std::string_view("()[]{}").find(t.text[0]) != std::string_view::npos;
}

// Operators that glue the values on both sides into one.
bool isJoiner(const Token& t) {
  // The size check keeps out longer operators such as "&&" and "<=".
  return t.kind == TokKind::Operator && t.text.size() == 1 &&
         std::string_view("./,:*%&|^<>").find(t.text[0]) != std::string_view::npos;
}

bool isNumber(TokKind k) { return k == TokKind::Int || k == TokKind::Float; }

}  // namespace

std::string trimq(std::string_view text) {
  // A lone quote is kept as a value rather than trimmed to nothing.
  if (text.size() <= 1) return std::string(text);
  const char q = text[0];
  if (q != '\'' && q != '"') return std::string(text);
  const std::size_t first = text.find_first_not_of(q);
  if (first == std::string_view::npos) return "";
  const std::size_t last = text.find_last_not_of(q);
  return std::string(text.substr(first, last - first + 1));
}

void TArgs::emitVal() {
  // Returning early leaves `lastident` waiting, so callers may emit when nothing is pending. An
  // empty literal '' still counts, because its quotes are in `val` until trimq.
  if (val.empty()) return;
  std::string v = trimq(val);
  out.push_back(v);
  if (!lastident.empty()) {
    om[lastident] = std::move(v);
  } else {
    ++argcnt;
    om["#" + std::to_string(argcnt)] = std::move(v);
  }
  val.clear();
  lastident.clear();
}

// An option with no value of its own.
void TArgs::setFlag() {
  om[lastident] = lastbool ? "true" : "false";
  lastident.clear();
}

core::Result<void> TArgs::ParseArg(std::string_view text) {
  om.clear();
  out.clear();
  val.clear();
  lastident.clear();
  lastbool = true;
  argcnt = 0;
  state = State::none;

  // For "x -- y z", "--" gets "y z" and only "x " is parsed. At position 0 the dashes are a prefix
  // instead: "-- y z" gives y=z.
  if (const std::size_t i = text.find("-- "); i != std::string_view::npos && i > 0) {
    om["--"] = std::string(text.substr(i + 3));
    text = text.substr(0, i);
  }

  Tokenizer tz(text);
  TokKind prev = TokKind::EndOfInput;  // the kind of the token before; none at the start
  for (;;) {
    const Token tok = tz.Next();
    const std::string_view lit = tok.Lit();

    if (tok.kind == TokKind::EndOfInput || (tok.kind == TokKind::Operator && tok.text == ";")) {
      if (state == State::flgname) setFlag();
      emitVal();
      return core::Ok();
    }

    if (isPrefix(tok)) {
      if (state == State::flgname) {
        setFlag();
        val.clear();
      }
      // Must follow setFlag, which reads the earlier option's `lastbool`.
      lastbool = tok.text != "!";
      const Token name = tz.Next();
      if (name.kind == TokKind::EndOfInput) {
        emitVal();
        return core::Error::New("option name missing at position " + name.Position());
      }
      if (name.kind == TokKind::Ident || name.kind == TokKind::Int || name.kind == TokKind::Reserved) {
        // Emit before `lastident` changes, or in "a-b" the value a would go to b.
        emitVal();
        lastident = name.text;
        out.push_back(tok.text + name.text);
        state = State::flgname;
      } else if (name.kind == TokKind::Float) {
        if (tok.text == "--" || tok.text == "!") {
          emitVal();
          return core::Error::New("option name can not be float value at position " + name.Position());
        }
        // A signed number is a value, not an option.
        val = tok.text + name.text;
        // In "-x -1.5" setFlag has already closed x, so the number becomes #1; in "-n=-1.5" n
        // still waits and takes it.
        emitVal();
        state = State::num;
      } else {
        // Another token here ends the parse without an error, as in "-(" or the automatic ";"
        // after "-v --".
        emitVal();
        return core::Ok();
      }
      prev = name.kind;
      continue;
    }

    if (tok.kind == TokKind::Operator && tok.text == "=") {
      // Right after an option name "=" is dropped; elsewhere it joins the value, so "x='a b'"
      // stays whole.
      if (state == State::flgname) {
        val.clear();
        state = State::equals;
      } else {
        val += "=";
        state = State::uqstr;
      }
    } else if (tok.kind == TokKind::Illegal) {
      emitVal();
      val = tok.text;
      state = State::symbol;
    } else if (tok.kind == TokKind::Reserved) {
      emitVal();
      val = lit;
      state = State::reswd;
    } else if (isBracket(tok)) {
      // A bracket is a value of its own.
      emitVal();
      val = tok.text;
      emitVal();
      state = State::brackets;
    } else if (isJoiner(tok)) {
      val += tok.text;
      state = State::special;
    } else if (isNumber(tok.kind)) {
      // Numbers split after a number, option or quoted literal, but glue to a word: "5 6" is two
      // values, "a 5" is "a5".
      if (state == State::none) {
        val = lit;
        emitVal();
        state = State::num;
      } else if (state == State::num || state == State::flgname || state == State::str) {
        emitVal();
        val = lit;
        state = State::num;
      } else {
        val += lit;
        state = State::uqstr;
      }
    } else if (tok.kind == TokKind::Char || tok.kind == TokKind::String) {
      if (state == State::special || state == State::symbol || state == State::uqstr) {
        val += lit;
        state = State::uqstr;
      } else {
        emitVal();
        val = lit;
        state = State::str;
      }
    } else if (tok.kind == TokKind::Ident) {
      // Tested before the state, so "$x y" splits into "$x" and "y" although "$x" is still open to
      // gluing.
      if (prev == TokKind::Ident) {
        emitVal();
        val = lit;
        state = State::ident;
      } else if (state == State::special || state == State::symbol || state == State::uqstr) {
        val += lit;
        state = State::uqstr;
      } else {
        emitVal();
        val = lit;
        state = State::ident;
      }
    } else {
      // Longer operators, imaginary numbers and comments arrive here. Lit is empty for operators,
      // which leaves two blanks in the message.
      emitVal();
      return core::Error::New("invalid option value " + std::string(lit) + " at position " + tok.Position() +
                              " token: " + tok.KindName());
    }
    prev = tok.kind;
  }
}

}  // namespace ar
