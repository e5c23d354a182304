// The script grammar and its LALR(1) parse tables, built from the
// productions and the precedence declarations. The build runs the builder
// once and compiles its tables into the parser (grammar_gen.cpp), so a
// program does not spend its start-up on them.
//
// Conflicts are settled as a yacc-style generator settles them: a
// shift/reduce conflict by precedence and associativity where both the
// rule and the token have one, else in favour of the shift; a
// reduce/reduce conflict in favour of the earlier production. Each state's
// most frequent reduction is its default, taken for every token without an
// action of its own, and a state whose only action is one reduction
// reduces without reading the next token.
#pragma once

#include <cstdint>
#include <vector>

namespace oa::oap::grammar {

enum Nonterminal : int {
  kScript,
  kStmts,
  kBlock,
  kStmt,
  kElseifs,
  kLaststmt,
  kFuncname,
  kDottedname,
  kVarlist,
  kVar,
  kNamelist,
  kExprlist,
  kExpr,
  kString,
  kPrefixexpr,
  kParencall,
  kCall,
  kArgs,
  kProcexpr,
  kProcbody,
  kParlist,
  kListcons,
  kFieldlist,
  kField,
  kFieldsep,
  kNumNonterminals,
};

// Production numbers run from 1 (script -> stmts) to kNumProductions - 1;
// number 0 is the augmented start, whose reduction is the accept.
constexpr int kNumProductions = 95;

// An action: 0 is an error, a positive value s shifts and enters state
// s - 1, a negative value -p reduces by production p, kAccept accepts.
constexpr std::int16_t kAccept = INT16_MIN;

struct Conflict {
  int state;
  std::int64_t token;  // the token kind
  bool reduceReduce;   // else a shift/reduce conflict settled for the shift
};

struct Tables {
  int numStates = 0;
  int numTerminals = 0;
  std::vector<std::int16_t> action;    // [state * numTerminals + terminal]
  std::vector<std::int16_t> gotoState;  // [state * kNumNonterminals + nonterminal]
  std::vector<std::int16_t> defaultReduce;  // production, 0 for none
  std::vector<bool> needsLookahead;
  std::vector<std::int8_t> prodLhs;  // Nonterminal
  std::vector<std::int8_t> prodLen;
  std::vector<Conflict> conflicts;  // conflicts settled without precedence
  std::int8_t terminalOf[512];      // token kind + 1 -> terminal index, -1 when not a terminal

  // The terminal index of a token kind (-1 for the end of input), or -1.
  int Terminal(std::int64_t kind) const {
    return kind >= -1 && kind < 511 ? terminalOf[kind + 1] : -1;
  }
};

// The tables as the build made them; safe to call from several threads.
const Tables& ParseTables();

// The tables made from the productions now (what the build compiled in).
Tables BuildTables();

}  // namespace oa::oap::grammar
