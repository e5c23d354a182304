/*
 * Builds the parse tables for the script grammar: what to do in each state for each terminal, and
 * where to go after each reduction. The production list and the token precedences are turned into
 * numbered symbols and items, from which come the FIRST sets, then the LR(0) states, then the
 * lookahead sets, and last the action and goto rows. Each stage reads only what earlier stages
 * stored in the builder, so their order is fixed. All numbering follows the order of the lists, so
 * every run gives the same tables and they can be compared with the compiled ones.
 */
#include "oa/oap/grammar.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>

#include "oa/oap/scanner.h"

namespace oa::oap::grammar {
namespace {

// In production bodies a nonterminal n is written N(n); every other value
// is a token kind.
constexpr int kNT = 1000;
// The offset must stay above every token kind, since Symbols() tells the two apart by comparing
// with kNT alone. For example kStmts is 1, so N(kStmts) is 1001.
constexpr int N(Nonterminal n) { return kNT + n; }

// The level of the prefix operators "-", "not" and "#".
constexpr int kUnaryLevel = 7;

// A production as written below, with token kinds and N() values in rhs. Symbols() turns it into a
// Prod, whose rhs holds symbol numbers instead.
struct ProdDef {
  Nonterminal lhs;
  std::vector<int> rhs;
  // Needed where the operator's own level is wrong for the rule: "-" has level 5 as a binary
  // operator, but negation must bind at level 7.
  int prec = 0;  // an explicit precedence level, else that of the last operator in rhs
};

// The productions, numbered from 0 in this order. Number 0 is the
// augmented start symbol (written as kScript on its left too: it never
// appears on a right side).
std::vector<ProdDef> Productions() {
  // The position in this list is the production number, and Lexer::Reduce switches on these
  // numbers. Inserting, removing or moving a line therefore means renumbering the cases there,
  // adjusting kNumProductions and compiling the tables again. The order also decides reduce/reduce
  // conflicts, which the lower number wins.
  return {
      {kScript, {N(kScript)}},                                              // 0 (start)
      {kScript, {N(kStmts)}},                                               // 1
      {kScript, {N(kStmts), N(kLaststmt)}},                                 // 2
      {kScript, {N(kStmts), N(kLaststmt), ';'}},                            // 3
      {kStmts, {}},                                                         // 4
      {kStmts, {N(kStmts), N(kStmt)}},                                      // 5
      {kStmts, {N(kStmts), ';'}},                                           // 6
      {kBlock, {N(kScript)}},                                               // 7
      {kStmt, {N(kVarlist), '=', N(kExprlist)}},                            // 8
      {kStmt, {N(kPrefixexpr)}},                                            // 9
      {kStmt, {TDo, N(kBlock), TEnd}},                                      // 10
      {kStmt, {TWhile, N(kExpr), TDo, N(kBlock), TEnd}},                    // 11
      {kStmt, {TRepeat, N(kBlock), TUntil, N(kExpr)}},                      // 12
      {kStmt, {TIf, N(kExpr), TThen, N(kBlock), N(kElseifs), TEnd}},        // 13
      {kStmt, {TIf, N(kExpr), TThen, N(kBlock), N(kElseifs), TElse, N(kBlock), TEnd}},  // 14
      {kStmt, {TFor, TIdent, '=', N(kExpr), ',', N(kExpr), TDo, N(kBlock), TEnd}},      // 15
      {kStmt, {TFor, TIdent, '=', N(kExpr), ',', N(kExpr), ',', N(kExpr), TDo, N(kBlock), TEnd}},  // 16
      {kStmt, {TFor, N(kNamelist), TIn, N(kExprlist), TDo, N(kBlock), TEnd}},  // 17
      {kStmt, {TProc, N(kFuncname), N(kProcbody)}},                         // 18
      {kStmt, {TLocal, TProc, TIdent, N(kProcbody)}},                       // 19
      {kStmt, {TLocal, N(kNamelist), '=', N(kExprlist)}},                   // 20
      {kStmt, {TLocal, N(kNamelist)}},                                      // 21
      {kElseifs, {}},                                                       // 22
      {kElseifs, {N(kElseifs), TElseIf, N(kExpr), TThen, N(kBlock)}},       // 23
      {kLaststmt, {TReturn}},                                               // 24
      {kLaststmt, {TReturn, N(kExprlist)}},                                 // 25
      {kLaststmt, {TBreak}},                                                // 26
      {kFuncname, {N(kDottedname)}},                                        // 27
      {kFuncname, {N(kDottedname), ':', TIdent}},                           // 28
      {kDottedname, {TIdent}},                                              // 29
      {kDottedname, {N(kDottedname), '.', TIdent}},                         // 30
      {kVarlist, {N(kVar)}},                                                // 31
      {kVarlist, {N(kVarlist), ',', N(kVar)}},                              // 32
      {kVar, {TIdent}},                                                     // 33
      {kVar, {N(kPrefixexpr), '[', N(kExpr), ']'}},                         // 34
      {kVar, {N(kPrefixexpr), '.', TIdent}},                                // 35
      {kNamelist, {TIdent}},                                                // 36
      {kNamelist, {N(kNamelist), ',', TIdent}},                             // 37
      {kExprlist, {N(kExpr)}},                                              // 38
      {kExprlist, {N(kExprlist), ',', N(kExpr)}},                           // 39
      {kExpr, {TNil}},                                                      // 40
      {kExpr, {TFalse}},                                                    // 41
      {kExpr, {TTrue}},                                                     // 42
      {kExpr, {TNumber}},                                                   // 43
      {kExpr, {T3Comma}},                                                   // 44
      {kExpr, {N(kProcexpr)}},                                              // 45
      {kExpr, {N(kPrefixexpr)}},                                            // 46
      {kExpr, {N(kString)}},                                                // 47
      {kExpr, {N(kListcons)}},                                              // 48
      {kExpr, {N(kExpr), TOr, N(kExpr)}},                                   // 49
      {kExpr, {N(kExpr), TAnd, N(kExpr)}},                                  // 50
      {kExpr, {N(kExpr), '>', N(kExpr)}},                                   // 51
      {kExpr, {N(kExpr), '<', N(kExpr)}},                                   // 52
      {kExpr, {N(kExpr), TGte, N(kExpr)}},                                  // 53
      {kExpr, {N(kExpr), TLte, N(kExpr)}},                                  // 54
      {kExpr, {N(kExpr), TEqeq, N(kExpr)}},                                 // 55
      {kExpr, {N(kExpr), TNeq, N(kExpr)}},                                  // 56
      {kExpr, {N(kExpr), T2Comma, N(kExpr)}},                               // 57
      {kExpr, {N(kExpr), '+', N(kExpr)}},                                   // 58
      {kExpr, {N(kExpr), '-', N(kExpr)}},                                   // 59
      {kExpr, {N(kExpr), '*', N(kExpr)}},                                   // 60
      {kExpr, {N(kExpr), '/', N(kExpr)}},                                   // 61
      {kExpr, {N(kExpr), '%', N(kExpr)}},                                   // 62
      {kExpr, {N(kExpr), '^', N(kExpr)}},                                   // 63
      {kExpr, {'-', N(kExpr)}, kUnaryLevel},                                // 64
      {kExpr, {TNot, N(kExpr)}, kUnaryLevel},                               // 65
      {kExpr, {'#', N(kExpr)}, kUnaryLevel},                                // 66
      {kString, {TString}},                                                 // 67
      {kPrefixexpr, {N(kVar)}},                                             // 68
      {kPrefixexpr, {N(kParencall)}},                                       // 69
      {kPrefixexpr, {N(kCall)}},                                            // 70
      {kPrefixexpr, {'(', N(kExpr), ')'}},                                  // 71
      {kParencall, {'(', N(kCall), ')'}},                                   // 72
      {kCall, {N(kPrefixexpr), N(kArgs)}},                                  // 73
      {kCall, {N(kPrefixexpr), ':', TIdent, N(kArgs)}},                     // 74
      {kArgs, {'(', ')'}},                                                  // 75
      {kArgs, {'(', N(kExprlist), ')'}},                                    // 76
      {kArgs, {N(kListcons)}},                                              // 77
      {kArgs, {N(kString)}},                                                // 78
      {kProcexpr, {TProc, N(kProcbody)}},                                   // 79
      {kProcbody, {'(', N(kParlist), ')', N(kBlock), TEnd}},                // 80
      {kProcbody, {'(', ')', N(kBlock), TEnd}},                             // 81
      {kParlist, {T3Comma}},                                                // 82
      {kParlist, {N(kNamelist)}},                                           // 83
      {kParlist, {N(kNamelist), ',', T3Comma}},                             // 84
      {kListcons, {'{', '}'}},                                              // 85
      {kListcons, {'{', N(kFieldlist), '}'}},                               // 86
      {kFieldlist, {N(kField)}},                                            // 87
      {kFieldlist, {N(kFieldlist), N(kFieldsep), N(kField)}},               // 88
      {kFieldlist, {N(kFieldlist), N(kFieldsep)}},                          // 89
      {kField, {TIdent, '=', N(kExpr)}},                                    // 90
      {kField, {'[', N(kExpr), ']', '=', N(kExpr)}},                        // 91
      {kField, {N(kExpr)}},                                                 // 92
      {kFieldsep, {','}},                                                   // 93
      {kFieldsep, {';'}},                                                   // 94
  };
}

// What happens between operators of equal level: kLeft reduces first, so a - b - c groups as (a -
// b) - c; kRight shifts, so a ^ b ^ c groups as a ^ (b ^ c).
enum Assoc { kLeft, kRight };
struct Prec {
  int level = 0;  // 0: none
  Assoc assoc = kLeft;
};

// Precedence of the operator tokens, lowest level first.
Prec TokenPrec(std::int64_t kind) {
  // These levels serve twice: Symbols() derives a rule's level from the operators in it, and
  // MakeTables() compares that with the level of the token that comes next. A token without a
  // level leaves its conflicts to the default of shifting.
  switch (kind) {
    case TOr: return {1, kLeft};
    case TAnd: return {2, kLeft};
    // The comparisons share one left-associative level, so a < b == c parses as (a < b) == c.
    case '>': case '<': case TGte: case TLte: case TEqeq: case TNeq: return {3, kLeft};
    case T2Comma: return {4, kRight};
    case '+': case '-': return {5, kLeft};
    case '*': case '/': case '%': return {6, kLeft};
    case TNot: case '#': return {kUnaryLevel, kRight};
    // Above the prefix operators, so -a ^ b is -(a ^ b), while -a * b is (-a) * b because "*" has
    // level 6 and the prefix rule 7.
    case '^': return {8, kRight};
    default: return {};
  }
}

// Every single-character token used in a production must be listed here, or its place in the right
// side would hold -1 instead of a terminal. The order sets the terminal indexes and so the columns
// of the action table.
constexpr char kCharTerminals[] = "=<>/#%()*+,-:;[]^{}.";

using Mask = std::uint64_t;

// One builder makes one set of tables: the stages append to the members without clearing them, and
// the result is moved out at the end.
class Builder {
 public:
  Tables Build() {
    Symbols();
    Items();
    FirstSets();
    States();
    Lookaheads();
    return MakeTables();
  }

 private:
  // ---- symbols: terminals 0..T-1, nonterminal n at T + n ----
  void Symbols() {
    // The end of input must come first: Lookaheads() seeds the start item with bit 0 and means
    // this terminal by it.
    kinds_.push_back(kEndOfInput);
    for (std::int64_t k = kFirstNamedKind; k <= kLastNamedKind; ++k) kinds_.push_back(k);
    for (const char* c = kCharTerminals; *c; ++c) kinds_.push_back(static_cast<unsigned char>(*c));
    T_ = static_cast<int>(kinds_.size());
    // A Mask holds the T_ terminal bits and this marker, so there can be at most 63 terminals.
    dummy_ = T_;  // the propagation marker, one bit past the terminals
    static_assert(sizeof(Mask) * 8 >= 52);
    // Filling every byte with 0xFF makes each int8_t entry -1, the value for a kind that is not a
    // terminal.
    std::memset(tables_.terminalOf, -1, sizeof tables_.terminalOf);
    // The index is shifted by one because the end of input has kind -1, which lands in slot 0.
    for (int t = 0; t < T_; ++t) tables_.terminalOf[kinds_[t] + 1] = static_cast<std::int8_t>(t);
    numSyms_ = T_ + kNumNonterminals;

    for (const ProdDef& d : Productions()) {
      Prod p;
      p.lhs = d.lhs;
      for (int s : d.rhs) {
        if (s >= kNT) {
          p.rhs.push_back(T_ + (s - kNT));
        } else {
          p.rhs.push_back(tables_.terminalOf[s + 1]);
          Prec tp = TokenPrec(s);
          if (tp.level) p.prec = tp.level;  // the last operator wins
        }
      }
      // Applied after the loop so that it overrides the level found in the right side. For
      // production 64 the "-" gave 5 and this makes it 7.
      if (d.prec) p.prec = d.prec;
      prods_.push_back(std::move(p));
    }
    prodsOf_.assign(kNumNonterminals, {});
    // Production 0 is left out. It has kScript on its left too, so listing it would put the start
    // item into the closure of every state that expects a block, and the accept could turn up
    // inside one.
    for (int p = 1; p < static_cast<int>(prods_.size()); ++p) prodsOf_[prods_[p].lhs].push_back(p);
  }

  bool IsNonterminal(int sym) const { return sym >= T_; }

  // ---- items: production p with the dot before position d ----
  void Items() {
    // Items are numbered consecutively within a production, so moving the dot over a symbol is
    // just adding 1. Production 2 has two symbols and starts at item 4, so its items are 4, 5 and
    // 6, the last one complete.
    for (int p = 0; p < static_cast<int>(prods_.size()); ++p) {
      itemBase_.push_back(static_cast<int>(itemProd_.size()));
      for (int d = 0; d <= static_cast<int>(prods_[p].rhs.size()); ++d) {
        itemProd_.push_back(p);
        itemDot_.push_back(d);
      }
    }
  }
  // The symbol after the dot, or -1 when the dot is at the end.
  int NextSym(int item) const {
    const Prod& p = prods_[itemProd_[item]];
    int d = itemDot_[item];
    return d < static_cast<int>(p.rhs.size()) ? p.rhs[d] : -1;
  }

  // Repeats over all productions until nothing changes, since the rules are recursive and a set
  // may depend on one that is still growing. Sets only gain bits, so the loop ends.
  void FirstSets() {
    first_.assign(numSyms_, 0);
    nullable_.assign(numSyms_, false);
    for (int t = 0; t < T_; ++t) first_[t] = Mask{1} << t;
    for (bool changed = true; changed;) {
      changed = false;
      for (const Prod& p : prods_) {
        int lhs = T_ + p.lhs;
        Mask f = first_[lhs];
        bool all = true;
        for (int s : p.rhs) {
          f |= first_[s];
          // A later symbol can begin the phrase only if all before it may be empty. A production
          // with an empty right side never gets here, so all stays true and its left side becomes
          // nullable.
          if (!nullable_[s]) {
            all = false;
            break;
          }
        }
        if (f != first_[lhs] || (all && !nullable_[lhs])) {
          first_[lhs] = f;
          nullable_[lhs] = nullable_[lhs] || all;
          changed = true;
        }
      }
    }
    // FIRST and nullability of what follows the dot of every item.
    restFirst_.assign(itemProd_.size(), 0);
    // The entries for a dot at the end keep these initial values, an empty set and true, and the
    // loop below works leftwards from them.
    restNullable_.assign(itemProd_.size(), true);
    for (int p = 0; p < static_cast<int>(prods_.size()); ++p) {
      const std::vector<int>& rhs = prods_[p].rhs;
      for (int d = static_cast<int>(rhs.size()) - 1; d >= 0; --d) {
        int it = itemBase_[p] + d;
        int s = rhs[d];
        restFirst_[it] = first_[s] | (nullable_[s] ? restFirst_[it + 1] : 0);
        restNullable_[it] = nullable_[s] && restNullable_[it + 1];
      }
    }
  }

  // ---- LR(0) states ----
  std::vector<int> Closure0(const std::vector<int>& kernel) const {
    // Indexed access matters in this loop, because items grows while it is walked. Each
    // nonterminal is expanded once, which is enough as its productions always enter with the dot
    // at the start.
    std::vector<int> items = kernel;
    std::vector<bool> added(kNumNonterminals, false);
    for (std::size_t i = 0; i < items.size(); ++i) {
      int s = NextSym(items[i]);
      if (s < 0 || !IsNonterminal(s) || added[s - T_]) continue;
      added[s - T_] = true;
      for (int q : prodsOf_[s - T_]) items.push_back(itemBase_[q]);
    }
    return items;
  }

  // Finds the states breadth first from the start item, which becomes state 0, the state the
  // parser starts in. The loop also visits the kernels it appends, and ends when no transition
  // leads to a new one.
  void States() {
    std::map<std::vector<int>, int> index;
    kernels_.push_back({itemBase_[0]});
    index[kernels_[0]] = 0;
    for (std::size_t s = 0; s < kernels_.size(); ++s) {
      std::vector<std::vector<int>> next(numSyms_);
      for (int it : Closure0(kernels_[s])) {
        int x = NextSym(it);
        if (x >= 0) next[x].push_back(it + 1);
      }
      trans_.emplace_back(numSyms_, -1);
      for (int x = 0; x < numSyms_; ++x) {
        if (next[x].empty()) continue;
        // Sorting gives equal item sets one form, so the map recognises a state already made.
        // KernelPos() relies on the same order for its binary search.
        std::sort(next[x].begin(), next[x].end());
        // The number offered is the position the kernel will take if it is new; if it is already
        // known, emplace keeps the old number and nothing is appended.
        auto [pos, fresh] = index.emplace(next[x], static_cast<int>(kernels_.size()));
        if (fresh) kernels_.push_back(next[x]);
        trans_[s][x] = pos->second;
      }
    }
  }

  // ---- LALR(1) lookaheads, by spontaneous generation and propagation ----

  // The LR(1) closure of items with lookahead sets: (item, set) pairs.
  std::vector<std::pair<int, Mask>> Closure1(const std::vector<std::pair<int, Mask>>& kernel) const {
    std::vector<Mask> la(itemProd_.size(), 0);
    std::vector<int> order, work;
    auto add = [&](int it, Mask m) {
      Mask old = la[it];
      // An item goes back on the work list only when its set has grown, which both ends the loop
      // and makes sure that later additions reach everything derived from it.
      if ((old | m) == old) return;
      if (old == 0) order.push_back(it);
      la[it] = old | m;
      work.push_back(it);
    };
    for (const auto& [it, m] : kernel) add(it, m);
    while (!work.empty()) {
      int it = work.back();
      work.pop_back();
      int s = NextSym(it);
      if (s < 0 || !IsNonterminal(s)) continue;
      // A nonterminal can be followed by whatever starts the rest of the item, and by the item's
      // own lookaheads if that rest may be empty. In script -> . stmts laststmt the productions of
      // stmts get "return" and "break" only; in script -> . stmts they get the lookaheads of the
      // script.
      Mask f = restFirst_[it + 1] | (restNullable_[it + 1] ? la[it] : 0);
      for (int q : prodsOf_[s - T_]) add(itemBase_[q], f);
    }
    std::vector<std::pair<int, Mask>> out;
    for (int it : order) out.emplace_back(it, la[it]);
    return out;
  }

  // The item must be in the state's kernel: lower_bound gives a position even for one that is not,
  // and nothing checks it here.
  int KernelPos(int state, int item) const {
    const std::vector<int>& k = kernels_[state];
    return static_cast<int>(std::lower_bound(k.begin(), k.end(), item) - k.begin());
  }

  void Lookaheads() {
    // Says that every lookahead of one kernel item is also one of another, in the state reached
    // over the next symbol.
    struct Link {
      int fromState, fromPos, toState, toPos;
    };
    std::vector<Link> links;
    la_.resize(kernels_.size());
    for (std::size_t s = 0; s < kernels_.size(); ++s) la_[s].assign(kernels_[s].size(), 0);
    // Closing each kernel item with only this marker separates two sources of lookaheads. Real
    // terminals in the result arise from the rules whatever the context, as "end" does for the
    // block in "do" block "end"; where the marker survives, the context's own lookaheads pass
    // through and a link is recorded.
    const Mask dummy = Mask{1} << dummy_;
    for (int s = 0; s < static_cast<int>(kernels_.size()); ++s) {
      for (int k = 0; k < static_cast<int>(kernels_[s].size()); ++k) {
        for (const auto& [it, m] : Closure1({{kernels_[s][k], dummy}})) {
          int x = NextSym(it);
          if (x < 0) continue;
          int t = trans_[s][x];
          int pos = KernelPos(t, it + 1);
          // The marker is masked off so that it never reaches the final sets, where it would stand
          // for no terminal.
          la_[t][pos] |= m & ~dummy;
          if (m & dummy) links.push_back({s, k, t, pos});
        }
      }
    }
    la_[0][0] |= Mask{1} << 0;  // the end of input after the start symbol
    // Passes sets along the links until none grows. The links may form cycles, so a single pass is
    // not enough.
    for (bool changed = true; changed;) {
      changed = false;
      for (const Link& l : links) {
        Mask from = la_[l.fromState][l.fromPos];
        Mask& to = la_[l.toState][l.toPos];
        if ((to | from) != to) {
          to |= from;
          changed = true;
        }
      }
    }
  }

  // ---- the tables ----
  Tables MakeTables() {
    Tables& tb = tables_;
    int S = static_cast<int>(kernels_.size());
    tb.numStates = S;
    tb.numTerminals = T_;
    tb.action.assign(static_cast<std::size_t>(S) * T_, 0);
    tb.gotoState.assign(static_cast<std::size_t>(S) * kNumNonterminals, -1);
    tb.defaultReduce.assign(S, 0);
    tb.needsLookahead.assign(S, false);
    for (const Prod& p : prods_) {
      tb.prodLhs.push_back(static_cast<std::int8_t>(p.lhs));
      tb.prodLen.push_back(static_cast<std::int8_t>(p.rhs.size()));
    }
    for (int s = 0; s < S; ++s) {
      std::int16_t* row = &tb.action[static_cast<std::size_t>(s) * T_];
      for (int t = 0; t < T_; ++t) {
        // Shifts go in first, so the reductions below find them and settle each conflict. The
        // state is stored plus one to keep 0 free for an error.
        if (trans_[s][t] >= 0) row[t] = static_cast<std::int16_t>(trans_[s][t] + 1);
      }
      for (int n = 0; n < kNumNonterminals; ++n) {
        tb.gotoState[static_cast<std::size_t>(s) * kNumNonterminals + n] = static_cast<std::int16_t>(trans_[s][T_ + n]);
      }
      std::vector<std::pair<int, Mask>> kernel;
      for (std::size_t k = 0; k < kernels_[s].size(); ++k) kernel.emplace_back(kernels_[s][k], la_[s][k]);
      // Reductions in production order, so an earlier one is met first.
      std::vector<std::pair<int, Mask>> reductions;
      // The kernel alone is not enough: the empty productions 4 and 22 are complete with the dot
      // at the start and appear only in the closure.
      for (const auto& [it, m] : Closure1(kernel)) {
        if (NextSym(it) < 0) reductions.emplace_back(itemProd_[it], m);
      }
      std::sort(reductions.begin(), reductions.end());
      for (const auto& [p, m] : reductions) {
        for (int t = 0; t < T_; ++t) {
          if (!(m & (Mask{1} << t))) continue;
          if (p == 0) {
            // The start item has the end of input as its only lookahead, so only that column
            // accepts.
            row[t] = kAccept;
            continue;
          }
          std::int16_t& a = row[t];
          if (a == 0) {
            a = static_cast<std::int16_t>(-p);
          } else if (a < 0) {
            tb.conflicts.push_back({s, kinds_[t], true});  // the earlier production keeps it
          } else {
            Prec tp = TokenPrec(kinds_[t]);
            int rp = prods_[p].prec;
            if (tp.level && rp) {
              // A higher rule level, or an equal one with a left-associative token, replaces the
              // shift; otherwise the shift stays. After a + b a "*" is shifted (6 against 5),
              // after a * b a "+" reduces (5 against 6). Conflicts settled this way are not
              // recorded.
              if (tp.level < rp || (tp.level == rp && tp.assoc == kLeft)) a = static_cast<std::int16_t>(-p);
            } else {
              // The shift stays in place. In "(" call ")" this is what picks production 72 over
              // reducing the call to a plain prefix expression, as production 70 has no level.
              tb.conflicts.push_back({s, kinds_[t], false});
            }
          }
        }
      }
      // The default: the reduction with the most tokens.
      std::map<int, int> count;
      bool shifts = false;
      int best = 0, bestCount = 0;
      for (int t = 0; t < T_; ++t) {
        // The accept counts as needing a token, since it is right only at the end of input.
        // Without this, a state that only accepts would look as if it could act unread, with no
        // default reduction to take.
        if (row[t] > 0 || row[t] == kAccept) shifts = true;
        if (row[t] < 0 && row[t] != kAccept) {
          int c = ++count[-row[t]];
          // On a tie the production that reaches the count first, in terminal order, stays the
          // default.
          if (c > bestCount) {
            best = -row[t];
            bestCount = c;
          }
        }
      }
      tb.defaultReduce[s] = static_cast<std::int16_t>(best);
      // When this is false the parser takes the default reduction without scanning on. So when
      // args -> "(" ")" is reduced, pnewline_ in the lexer is still as the scan of ")" left it.
      tb.needsLookahead[s] = shifts || count.size() > 1;
    }
    // The explicit move is needed because a member is not moved implicitly on return; the
    // builder's tables are used up afterwards.
    return std::move(tables_);
  }

  struct Prod {
    int lhs = 0;
    std::vector<int> rhs;  // symbols
    int prec = 0;
  };

  Tables tables_;
  std::vector<std::int64_t> kinds_;  // terminal index -> token kind
  int T_ = 0, dummy_ = 0, numSyms_ = 0;
  std::vector<Prod> prods_;
  // Indexed by the nonterminal itself, without the T_ offset that first_, nullable_ and the
  // columns of trans_ need.
  std::vector<std::vector<int>> prodsOf_;
  // itemBase_ maps a production to its first item; the other two map an item back to its
  // production and dot.
  std::vector<int> itemBase_, itemProd_, itemDot_;
  std::vector<Mask> first_, restFirst_;
  std::vector<bool> nullable_, restNullable_;
  // Per state the sorted kernel items. la_ runs parallel to it, so a position found in one is
  // valid in the other.
  std::vector<std::vector<int>> kernels_;
  // The target state by state and symbol, -1 where there is none.
  std::vector<std::vector<int>> trans_;
  std::vector<std::vector<Mask>> la_;
};

}  // namespace

Tables BuildTables() { return Builder().Build(); }

}  // namespace oa::oap::grammar
