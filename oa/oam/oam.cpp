#include "oa/oam/oam.h"

#include <array>
#include <cstring>
#include <utility>

#include "common/core/text.h"

namespace oa::oam {

std::string Error::Text() const {
  if (Pos >= 0) return core::Sprintf("%s at %d", Message, Pos);
  if (Pos == -1) return Message + " at EOS";
  return Message;
}

namespace {

constexpr int kEnd = -1;  // what the cursor answers past the pattern's end
constexpr int kMatching = -2;

// Thrown inside this file only, to leave the parser at its first error.
struct ParseFailure {
  Error err;
};

Error newError(int pos, std::string message) { return Error{pos, std::move(message)}; }

// ---- the pattern cursor ----

struct scannerState {
  int Pos = 0;  // offset of the last byte consumed; kEnd once the end was consumed
  bool started = false;
};

class scanner {
 public:
  explicit scanner(std::string_view src) : src_(src) {}

  int Next() {
    if (State.Pos == kEnd) return kEnd;
    if (!State.started) {
      State.started = true;
      if (src_.empty()) {
        State.Pos = kEnd;
        return kEnd;
      }
      State.Pos = 0;
      return byteAt(0);
    }
    if (static_cast<std::size_t>(State.Pos) + 1 >= src_.size()) {
      State.Pos = kEnd;
      return kEnd;
    }
    ++State.Pos;
    return byteAt(static_cast<std::size_t>(State.Pos));
  }

  int Peek() {
    if (State.Pos == kEnd) return kEnd;
    if (!State.started) {
      if (src_.empty()) {
        State.Pos = kEnd;
        return kEnd;
      }
      return byteAt(0);
    }
    const std::size_t next = static_cast<std::size_t>(State.Pos) + 1;
    return next < src_.size() ? byteAt(next) : kEnd;
  }

  void Save() { saved_ = State; }
  void Restore() { State = saved_; }
  int CurrentPos() const { return State.Pos; }
  // Whether the byte just consumed is the pattern's last.
  bool AtLastByte() const { return State.Pos >= 0 && static_cast<std::size_t>(State.Pos) + 1 == src_.size(); }

  [[noreturn]] void fail(std::string message) const { throw ParseFailure{newError(CurrentPos(), std::move(message))}; }

  scannerState State;

 private:
  int byteAt(std::size_t i) const { return static_cast<unsigned char>(src_[i]); }

  std::string_view src_;
  scannerState saved_;
};

// ---- classes ----

// One class of the pattern. A set holds its elements (never sets: sets do
// not nest); a range whose ends are not both plain bytes matches nothing,
// so it keeps no ends.
struct charClassNode {
  enum Kind { kDot, kChar, kSingle, kSet, kRange, kEmptyRange } kind = kChar;
  int Ch = 0;     // kChar: the byte; kSingle: the byte after '%' or kEnd
  int Begin = 0;  // kRange
  int End = 0;
  bool IsNot = false;                  // kSet
  std::vector<charClassNode> Classes;  // kSet

  bool Matches(int b) const;
};

charClassNode byteClass(int c) {
  charClassNode node;
  node.kind = charClassNode::kChar;
  node.Ch = c;
  return node;
}

bool singleClassMatches(int letter, int b) {
  if (letter == kEnd) return false;
  const bool upper = letter >= 'A' && letter <= 'Z';
  auto in = [b](int lo, int hi) { return b >= lo && b <= hi; };
  bool m = false;
  switch (upper ? letter + ('a' - 'A') : letter) {
    case 'a': m = in(0x41, 0x5A) || in(0x61, 0x7A); break;
    case 'c': m = in(0x00, 0x1F) || b == 0x7F; break;
    case 'd': m = in(0x30, 0x39); break;
    case 'l': m = in(0x61, 0x7A); break;
    case 'p': m = in(0x21, 0x40) || in(0x5B, 0x60) || in(0x7B, 0x7E); break;
    case 's': m = in(0x09, 0x0D) || b == 0x20; break;
    case 'u': m = in(0x41, 0x5A); break;
    case 'w': m = in(0x30, 0x39) || in(0x41, 0x5A) || in(0x61, 0x7A); break;
    case 'x': m = in(0x30, 0x39) || in(0x41, 0x46) || in(0x61, 0x66); break;
    case 'z': m = b == 0; break;
    default: return b == letter;  // any other byte stands for itself, with no complement
  }
  return upper ? !m : m;
}

bool charClassNode::Matches(int b) const {
  switch (kind) {
    case kDot: return true;
    case kChar: return b == Ch;
    case kSingle: return singleClassMatches(Ch, b);
    case kSet: {
      bool any = false;
      for (const charClassNode& c : Classes) {
        if (c.Matches(b)) {
          any = true;
          break;
        }
      }
      return IsNot ? !any : any;
    }
    case kRange: return Begin <= b && b <= End;
    case kEmptyRange: return false;
  }
  return false;
}

// ---- the pattern, as a flat pre-order list ----

// The items of the outermost sequence and of every capture, in pattern
// order; a capture is its open item, its inner items and its close item.
// Kept flat so that deeply nested captures cost no host stack anywhere.
struct item {
  enum Kind { kSingle, kRepeat, kCapOpen, kCapClose, kPosCap, kBrace, kNumber } kind = kSingle;
  char Type = 0;       // kRepeat: the quantifier byte
  int Class = -1;      // kSingle, kRepeat: index into the class list
  int A = -1, B = -1;  // kBrace: the bytes (kEnd when missing); kNumber: N in A
};

struct seqPattern {
  bool MustHead = false;
  bool MustTail = false;
  std::vector<item> Patterns;
  std::vector<charClassNode> classes;
};

charClassNode parseClassSet(scanner& sc);

charClassNode parseClass(scanner& sc, bool allowSet) {
  const int c = sc.Next();
  charClassNode node;
  if (c == '%') {
    node.kind = charClassNode::kSingle;
    node.Ch = sc.Next();
  } else if (c == '.' && allowSet) {
    node.kind = charClassNode::kDot;
  } else if (c == '[' && allowSet) {
    node = parseClassSet(sc);
  } else {
    node = byteClass(c);
  }
  return node;
}

charClassNode rangeOf(const charClassNode& begin, const charClassNode& end) {
  charClassNode r;
  if (begin.kind == charClassNode::kChar && end.kind == charClassNode::kChar) {
    r.kind = charClassNode::kRange;
    r.Begin = begin.Ch;
    r.End = end.Ch;
  } else {
    r.kind = charClassNode::kEmptyRange;
  }
  return r;
}

charClassNode parseClassSet(scanner& sc) {
  charClassNode set;
  set.kind = charClassNode::kSet;
  if (sc.Peek() == '^') {
    sc.Next();
    set.IsNot = true;
  }
  for (;;) {
    bool rangeMark = false;
    int c = sc.Peek();
    if (c == '-') {
      sc.Next();
      rangeMark = true;
      c = sc.Peek();
      if (c == '-') sc.fail("invalid range");
    }
    if (c == '[') sc.fail("'[' can not be nested");
    if (c == ']') {
      sc.Next();
      if (rangeMark) set.Classes.push_back(byteClass('-'));
      return set;
    }
    if (c == kEnd) sc.fail("unexpected EOS");
    set.Classes.push_back(parseClass(sc, false));
    if (rangeMark) {
      if (set.Classes.size() < 2) {
        // A '-' first in the set has no element before it: a literal '-'.
        set.Classes.push_back(byteClass('-'));
        continue;
      }
      charClassNode end = std::move(set.Classes.back());
      set.Classes.pop_back();
      charClassNode begin = std::move(set.Classes.back());
      set.Classes.pop_back();
      set.Classes.push_back(rangeOf(begin, end));
    }
  }
}

// The whole pattern. Captures are parsed without recursion: one entry of
// `open` per capture being read, holding the index of the first item of its
// sequence.
seqPattern parsePattern(scanner& sc) {
  seqPattern p;
  std::vector<std::size_t> open;
  std::size_t seqStart = 0;
  auto addClass = [&p](charClassNode c, item::Kind kind) {
    p.classes.push_back(std::move(c));
    item it;
    it.kind = kind;
    it.Class = static_cast<int>(p.classes.size() - 1);
    p.Patterns.push_back(it);
  };
  auto closeCapture = [&] {
    // The inner sequence ended at a peeked byte; it must be ')'.
    if (sc.Peek() != ')') sc.fail("unfinished capture");
    sc.Next();
    item it;
    it.kind = item::kCapClose;
    p.Patterns.push_back(it);
    seqStart = open.back();
    open.pop_back();
  };
  if (sc.Peek() == '^') {
    sc.Next();
    p.MustHead = true;
  }
  for (;;) {
    const int c = sc.Peek();
    switch (c) {
      case kEnd:
        sc.Next();
        if (!open.empty()) closeCapture();  // fails: the end is no ')'
        return p;
      case '%': {
        sc.Save();
        sc.Next();
        const int d = sc.Peek();
        if (d == '0') sc.fail("invalid capture index");
        if (d >= '1' && d <= '9') {
          sc.Next();
          item it;
          it.kind = item::kNumber;
          it.A = d - '0';
          p.Patterns.push_back(it);
        } else if (d == 'b') {
          sc.Next();
          item it;
          it.kind = item::kBrace;
          it.A = sc.Next();
          it.B = sc.Next();
          p.Patterns.push_back(it);
        } else {
          sc.Restore();
          addClass(parseClass(sc, true), item::kSingle);
        }
        break;
      }
      case '.':
      case '[': addClass(parseClass(sc, true), item::kSingle); break;
      case ']': sc.fail("invalid ']'");
      case ')':
        if (open.empty()) sc.fail("invalid ')'");
        closeCapture();
        break;
      case '(': {
        sc.Next();
        item it;
        if (sc.Peek() == ')') {
          sc.Next();
          it.kind = item::kPosCap;
          p.Patterns.push_back(it);
        } else {
          it.kind = item::kCapOpen;
          p.Patterns.push_back(it);
          open.push_back(seqStart);
          seqStart = p.Patterns.size();
        }
        break;
      }
      case '*':
      case '+':
      case '-':
      case '?': {
        sc.Next();
        if (p.Patterns.size() == seqStart) sc.fail(core::Sprintf("no charcter class before '%c'", c));
        item& last = p.Patterns.back();
        if (last.kind != item::kSingle) sc.fail(core::Sprintf("invalid charcter class before '%c'", c));
        last.kind = item::kRepeat;
        last.Type = static_cast<char>(c);
        break;
      }
      case '$':
        sc.Next();
        if (open.empty() && sc.AtLastByte()) {
          p.MustTail = true;
        } else {
          addClass(byteClass('$'), item::kSingle);
        }
        break;
      default:
        sc.Next();
        addClass(byteClass(c), item::kSingle);
    }
  }
}

// ---- the program ----

enum opCode : std::uint8_t {
  stepClass = 0,
  stepMatch = 1,
  stepMatchAtEnd = 2,
  stepJump = 3,
  stepSplit = 4,
  stepSave = 5,
  stepSavePosition = 6,
  stepBalance = 7,
  stepBackReference = 8,
  // A greedy run of one class (* or +): the longest run first, then ever
  // shorter ones, scanned in one loop instead of a split per byte.
  // Operand1: the fewest bytes (0 or 1).
  stepGreedy = 9,
};

// Whether each byte value is in a class, a flag byte each: a test is one
// load, where a set of bits takes a shift and a mask as well.
struct byteTable {
  std::array<std::uint8_t, 256> in{};
  bool operator[](std::size_t b) const { return in[b] != 0; }
  std::size_t count() const { return static_cast<std::size_t>(std::count(in.begin(), in.end(), 1)); }
};

struct inst {
  opCode OpCode = stepMatch;
  int Class = -1;  // stepClass: index into the program's tables
  int Operand1 = -1;
  int Operand2 = -1;
};

struct program {
  std::vector<inst> insts;
  std::vector<byteTable> tables;
  bool mustHead = false;
  bool hasBackReference = false;
  std::size_t slots = 2;           // capture slots of a match
  int splits = 0;                  // rows of the failure memo
  // Per step: its first row in the failure memo, or -1. A split has one
  // row (its state); a greedy run two (the rest of the pattern after it
  // at each position, then the run itself at each start).
  std::vector<int> splitIndex;
};

program compilePattern(const seqPattern& p) {
  program prog;
  prog.mustHead = p.MustHead;
  prog.tables.reserve(p.classes.size());
  for (const charClassNode& c : p.classes) {
    byteTable t;
    for (int b = 0; b < 256; ++b) t.in[static_cast<std::size_t>(b)] = c.Matches(b) ? 1 : 0;
    prog.tables.push_back(t);
  }
  std::vector<inst>& code = prog.insts;
  auto emit = [&code](opCode op, int a = -1, int b = -1, int cls = -1) {
    code.push_back(inst{op, cls, a, b});
  };
  int capture = 2;
  std::vector<int> openSlots;
  emit(stepSave, 0);
  for (const item& it : p.Patterns) {
    const int i = static_cast<int>(code.size());
    switch (it.kind) {
      case item::kSingle: emit(stepClass, -1, -1, it.Class); break;
      case item::kRepeat:
        switch (it.Type) {
          case '*': emit(stepGreedy, 0, -1, it.Class); break;
          case '+': emit(stepGreedy, 1, -1, it.Class); break;
          case '-':
            emit(stepSplit, i + 3, i + 1);
            emit(stepClass, -1, -1, it.Class);
            emit(stepJump, i);
            break;
          default:  // '?'
            emit(stepSplit, i + 1, i + 2);
            emit(stepClass, -1, -1, it.Class);
        }
        break;
      case item::kCapOpen:
        openSlots.push_back(capture);
        emit(stepSave, capture);
        capture += 2;
        break;
      case item::kCapClose:
        emit(stepSave, openSlots.back() + 1);
        openSlots.pop_back();
        break;
      case item::kPosCap:
        emit(stepSavePosition, capture);
        capture += 2;
        break;
      case item::kBrace: emit(stepBalance, it.A, it.B); break;
      case item::kNumber:
        emit(stepBackReference, it.A);
        prog.hasBackReference = true;
        break;
    }
  }
  if (p.MustTail) {
    emit(stepSave, 1);
    emit(stepMatchAtEnd);
  }
  emit(stepSave, 1);
  emit(stepMatch);
  prog.slots = static_cast<std::size_t>(capture);
  prog.splitIndex.assign(code.size(), -1);
  for (std::size_t k = 0; k < code.size(); ++k) {
    if (code[k].OpCode == stepSplit) prog.splitIndex[k] = prog.splits++;
    if (code[k].OpCode == stepGreedy) {
      prog.splitIndex[k] = prog.splits;
      prog.splits += 2;
    }
  }
  return prog;
}

// ---- the machine ----

// What backtracking undoes, newest on top: an alternative to resume, a
// capture slot to restore, or a split state to record as failed.
struct pending {
  enum Kind : std::uint8_t { kAlternative, kRestore, kFailedMark, kGreedy } kind;
  std::uint32_t a;  // step, slot or split number
  std::uint32_t b;  // position or old slot word; kGreedy: the end of the run now tried
  std::uint32_t c = 0;  // kGreedy: where the run started
};

// The capture slots of one attempt, all there from the start; `written`
// is one past the highest slot written so far, which is what a
// back-reference may read.
struct captures {
  explicit captures(std::size_t n) : slots(n, 0) {}
  void reset() {
    std::fill(slots.begin(), slots.end(), 0);
    written = 0;
  }
  std::vector<std::uint32_t> slots;
  std::size_t written = 0;
};

// Split states are remembered as failed only once this many splits ran in
// one Find, so small searches never pay for the table; and only while the
// table stays below this many bits.
constexpr std::uint64_t kMemoAfterSplits = 1u << 16;
constexpr std::uint64_t kMemoMaxBits = std::uint64_t{1} << 28;

class machine {
 public:
  machine(const program& prog, std::string_view subject)
      : prog_(prog), s_(reinterpret_cast<const unsigned char*>(subject.data())), n_(subject.size()) {}

  // One attempt from `start` with fresh captures: true and the captures in
  // `md` on a match; false otherwise. A back-reference error sets err_.
  bool run(std::size_t start, captures& md) {
    md.reset();
    depth_ = 0;
    std::size_t pc = 0;
    std::size_t pos = start;
    for (;;) {
      const inst& in = prog_.insts[pc];
      bool ok = true;
      switch (in.OpCode) {
        case stepClass:
          if (pos < n_ && prog_.tables[static_cast<std::size_t>(in.Class)][s_[pos]]) {
            ++pos;
            ++pc;
          } else {
            ok = false;
          }
          break;
        case stepMatch: return true;
        case stepMatchAtEnd:
          if (pos >= n_) return true;
          ok = false;
          break;
        case stepJump: pc = static_cast<std::size_t>(in.Operand1); break;
        case stepGreedy: ok = greedy(pc, pos); break;
        case stepSplit: {
          const int k = prog_.splitIndex[pc];
          if (memoOn() && failed(k, pos)) {
            ok = false;
            break;
          }
          countSplit();
          if (memoOn()) push({pending::kFailedMark, static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(pos)});
          push({pending::kAlternative, static_cast<std::uint32_t>(in.Operand2), static_cast<std::uint32_t>(pos)});
          pc = static_cast<std::size_t>(in.Operand1);
          break;
        }
        case stepSave: {
          const auto slot = static_cast<std::size_t>(in.Operand1);
          push({pending::kRestore, static_cast<std::uint32_t>(slot), setCapture(md, slot, static_cast<std::uint32_t>(pos << 1))});
          ++pc;
          break;
        }
        case stepSavePosition: {
          const auto slot = static_cast<std::size_t>(in.Operand1);
          const auto word = static_cast<std::uint32_t>(((pos + 1) << 1) | 1);
          setCapture(md, slot, word);
          setCapture(md, slot + 1, word);
          ++pc;
          break;
        }
        case stepBalance: {
          const std::size_t end = balance(pc, in.Operand1, in.Operand2, pos);
          if (end == 0) {
            ok = false;
          } else {
            pos = end;
            ++pc;
          }
          break;
        }
        case stepBackReference: {
          const auto slot = static_cast<std::size_t>(2 * in.Operand1);
          if (static_cast<std::int64_t>(slot) >= static_cast<std::int64_t>(md.written) - 1) {
            err_ = newError(kMatching, "invalid capture index");
            return false;
          }
          const std::size_t from = md.slots[slot] >> 1;
          const std::size_t to = md.slots[slot + 1] >> 1;
          // A capture still open whose end slot was never written reads as
          // empty.
          const std::size_t len = to > from ? to - from : 0;
          if (len <= n_ - pos && (len == 0 || std::memcmp(s_ + from, s_ + pos, len) == 0)) {
            pos += len;
            ++pc;
          } else {
            ok = false;
          }
          break;
        }
      }
      if (ok) continue;
      if (!backtrack(md, pc, pos)) return false;
    }
  }

  const std::optional<Error>& err() const { return err_; }

 private:
  // Enters a greedy run at pos: true with pc and pos at the rest of the
  // pattern after its longest run that is not known to fail.
  bool greedy(std::size_t& pc, std::size_t& pos) {
    const inst& in = prog_.insts[pc];
    const auto k = static_cast<std::uint32_t>(prog_.splitIndex[pc]);
    const byteTable& t = prog_.tables[static_cast<std::size_t>(in.Class)];
    const std::size_t start = pos;
    const std::size_t fewest = start + static_cast<std::size_t>(in.Operand1);
    std::size_t at = 0;
    if (memoOn() && failed(k + 1, start)) return false;
    if (memoOn() && start > 0 && t[s_[start - 1]] && failed(k + 1, start - 1)) {
      // The run from the byte before, inside the same run, failed with
      // every end this one has.
      markFailed(k + 1, start);
      return false;
    }
    if (memoOn() && start < n_ && t[s_[start]] && failed(k + 1, start + 1)) {
      // The run from the byte after failed with every end but the
      // shortest of this one.
      at = fewest;
      countSplit(1);
    } else {
      std::size_t end = start;
      while (end < n_ && t[s_[end]]) ++end;
      countSplit(end - start + 1);
      if (end < fewest) {
        if (memoOn()) markFailed(k + 1, start);
        return false;
      }
      at = end;
    }
    if (!untried(k, fewest, at)) {
      if (memoOn()) markFailed(k + 1, start);
      return false;
    }
    push({pending::kGreedy, static_cast<std::uint32_t>(pc), static_cast<std::uint32_t>(at),
                      static_cast<std::uint32_t>(start)});
    pos = at;
    ++pc;
    return true;
  }

  // Lowers `at` to the longest end from `fewest` up whose rest is not
  // known to fail; false when there is none.
  bool untried(std::uint32_t k, std::size_t fewest, std::size_t& at) const {
    if (!memoOn()) return true;
    for (;;) {
      if (!failed(k, at)) return true;
      if (at == fewest) return false;
      --at;
    }
  }

  // Pops to the newest alternative: false when none is left.
  bool backtrack(captures& md, std::size_t& pc, std::size_t& pos) {
    while (depth_ > 0) {
      pending& top = stack_[depth_ - 1];
      if (top.kind == pending::kGreedy) {
        // The rest failed after this end: one byte shorter next.
        const auto k = static_cast<std::uint32_t>(prog_.splitIndex[top.a]);
        if (memoOn()) markFailed(k, top.b);
        const std::size_t fewest = top.c + static_cast<std::size_t>(prog_.insts[top.a].Operand1);
        std::size_t at = top.b;
        if (at > fewest) {
          --at;
          countSplit(1);
          if (untried(k, fewest, at)) {
            top.b = static_cast<std::uint32_t>(at);
            pc = top.a + 1;
            pos = at;
            return true;
          }
        }
        if (memoOn()) markFailed(k + 1, top.c);
        --depth_;
        continue;
      }
      const pending p = top;
      --depth_;
      switch (p.kind) {
        case pending::kRestore: md.slots[p.a] = p.b; break;
        case pending::kFailedMark: markFailed(p.a, p.b); break;
        case pending::kAlternative:
          pc = p.a;
          pos = p.b;
          return true;
        case pending::kGreedy: break;
      }
    }
    return false;
  }

  // Pushes what backtracking undoes. The stack keeps its room between
  // attempts and grows by doubling; the common push is a store.
  void push(const pending& p) {
    if (depth_ == stack_.size()) stack_.resize(std::max<std::size_t>(16, 2 * depth_));
    stack_[depth_++] = p;
  }

  // Writes a slot and gives its old word.
  static std::uint32_t setCapture(captures& md, std::size_t slot, std::uint32_t word) {
    md.written = std::max(md.written, slot + 1);
    return std::exchange(md.slots[slot], word);
  }

  // Without back-references a split state's outcome depends on its step and
  // position alone, so one that failed fails again from any start.
  bool memoOn() const { return !memo_.empty(); }
  void countSplit(std::uint64_t steps = 1) {
    if (splitsRun_ >= kMemoAfterSplits) return;
    splitsRun_ += steps;
    if (splitsRun_ < kMemoAfterSplits || prog_.hasBackReference) return;
    const std::uint64_t bits = static_cast<std::uint64_t>(prog_.splits) * (n_ + 1);
    if (bits <= kMemoMaxBits) memo_.assign((bits + 63) / 64, 0);
  }
  std::size_t bit(std::uint32_t k, std::size_t pos) const { return static_cast<std::size_t>(k) * (n_ + 1) + pos; }
  bool failed(int k, std::size_t pos) const {
    const std::size_t b = bit(static_cast<std::uint32_t>(k), pos);
    return (memo_[b / 64] >> (b % 64)) & 1;
  }
  void markFailed(std::uint32_t k, std::size_t pos) {
    const std::size_t b = bit(k, pos);
    memo_[b / 64] |= std::uint64_t{1} << (b % 64);
  }

  // The end (past the closing byte) of a balanced pair opening at pos, or
  // 0 when there is none. Long subjects get each pair's end from one pass.
  std::size_t balance(std::size_t pc, int open, int close, std::size_t pos) {
    if (pos >= n_ || s_[pos] != open) return 0;
    if (close == kEnd) return 0;
    if (close == open) {
      const void* q = std::memchr(s_ + pos + 1, close, n_ - pos - 1);
      return q == nullptr ? 0 : static_cast<const unsigned char*>(q) - s_ + 1;
    }
    if (n_ <= 256) {
      int depth = 1;
      for (std::size_t q = pos + 1; q < n_; ++q) {
        if (s_[q] == close) {
          if (--depth == 0) return q + 1;
        } else if (s_[q] == open) {
          ++depth;
        }
      }
      return 0;
    }
    std::vector<std::uint32_t>& ends = balanceEnds(pc, open, close);
    return ends[pos];
  }

  std::vector<std::uint32_t>& balanceEnds(std::size_t pc, int open, int close) {
    for (auto& [at, ends] : balanceTables_) {
      if (at == pc) return ends;
    }
    std::vector<std::uint32_t> ends(n_, 0);
    std::vector<std::uint32_t> opened;
    for (std::size_t q = 0; q < n_; ++q) {
      if (s_[q] == close) {
        if (!opened.empty()) {
          ends[opened.back()] = static_cast<std::uint32_t>(q + 1);
          opened.pop_back();
        }
      } else if (s_[q] == open) {
        opened.push_back(static_cast<std::uint32_t>(q));
      }
    }
    balanceTables_.emplace_back(pc, std::move(ends));
    return balanceTables_.back().second;
  }

  const program& prog_;
  const unsigned char* s_;
  std::size_t n_;
  std::vector<pending> stack_;  // entries 0 .. depth_ - 1 are in use
  std::size_t depth_ = 0;
  std::optional<Error> err_;
  std::uint64_t splitsRun_ = 0;
  std::vector<std::uint64_t> memo_;
  std::vector<std::pair<std::size_t, std::vector<std::uint32_t>>> balanceTables_;
};

// The class every match must begin with, when the program's first step
// that can fail consumes one byte of it (saves before it never fail).
const byteTable* firstClass(const program& prog) {
  for (const inst& in : prog.insts) {
    if (in.OpCode == stepSave || in.OpCode == stepSavePosition) continue;
    if (in.OpCode == stepClass || (in.OpCode == stepGreedy && in.Operand1 == 1)) {
      return &prog.tables[static_cast<std::size_t>(in.Class)];
    }
    return nullptr;
  }
  return nullptr;
}

// The class of a greedy run the program begins with (after saves), when
// no back-reference can make an attempt depend on its start: an attempt
// that failed at a start fails at every later start inside the same run,
// whose ends it tried already.
const byteTable* leadingRun(const program& prog) {
  if (prog.hasBackReference || prog.mustHead) return nullptr;
  for (const inst& in : prog.insts) {
    if (in.OpCode == stepSave || in.OpCode == stepSavePosition) continue;
    return in.OpCode == stepGreedy ? &prog.tables[static_cast<std::size_t>(in.Class)] : nullptr;
  }
  return nullptr;
}

// The next start at or after `from` whose byte the first class matches;
// n when there is none (an attempt there cannot match either).
std::size_t nextCandidate(const byteTable& first, int single, std::string_view subject, std::size_t from) {
  const std::size_t n = subject.size();
  if (from >= n) return n;
  if (single >= 0) {
    const void* q = std::memchr(subject.data() + from, single, n - from);
    return q == nullptr ? n : static_cast<std::size_t>(static_cast<const char*>(q) - subject.data());
  }
  while (from < n && !first[static_cast<unsigned char>(subject[from])]) ++from;
  return from;
}

}  // namespace

// The compiled program and the machine over the subject; on the heap, so
// that the machine's reference to the program survives moves.
struct Searcher::State {
  State(program p, std::string_view s) : prog(std::move(p)), subject(s), vm(prog, s), md(prog.slots) {}
  program prog;
  std::string_view subject;
  machine vm;
  captures md;
  const byteTable* first = nullptr;
  int single = -1;  // the first class's only byte, or -1
  const byteTable* lead = nullptr;
};

Searcher::Searcher(std::string_view pattern, std::string_view subject, std::size_t offset) : start_(offset) {
  program prog;
  try {
    scanner sc(pattern);
    prog = compilePattern(parsePattern(sc));
  } catch (const ParseFailure& f) {
    err_ = f.err;
    return;
  }
  if (subject.size() > kMaxSubject) {
    err_ = newError(kMatching, "subject too long");
    return;
  }
  state_ = std::make_unique<State>(std::move(prog), subject);
  State& st = *state_;
  st.first = st.prog.mustHead ? nullptr : firstClass(st.prog);
  st.lead = leadingRun(st.prog);
  if (st.first != nullptr && st.first->count() == 1) {
    for (int b = 0; b < 256; ++b) {
      if ((*st.first)[static_cast<std::size_t>(b)]) st.single = b;
    }
  }
}

Searcher::~Searcher() = default;
Searcher::Searcher(Searcher&&) noexcept = default;
Searcher& Searcher::operator=(Searcher&&) noexcept = default;

bool Searcher::MatchingCanFail() const { return state_ != nullptr && state_->prog.hasBackReference; }

bool Searcher::Next(MatchData& out) {
  if (state_ == nullptr || done_) return false;
  State& st = *state_;
  const std::size_t n = st.subject.size();
  while (start_ <= n) {
    if (st.first != nullptr) {
      start_ = nextCandidate(*st.first, st.single, st.subject, start_);
      if (start_ >= n) break;  // a match needs one byte of the first class
    }
    std::size_t next = start_ + 1;
    const bool matched = st.vm.run(start_, st.md);
    if (matched) {
      const std::size_t end = st.md.slots[1] >> 1;
      if (end > next) next = end;
      out = MatchData(st.md.slots.data(), st.md.written);
    } else if (st.vm.err()) {
      err_ = st.vm.err();
      break;
    } else if (st.lead != nullptr) {
      // Every start up to and including the run's end fails as this one did.
      const auto* s = reinterpret_cast<const unsigned char*>(st.subject.data());
      std::size_t end = start_;
      while (end < n && (*st.lead)[s[end]]) ++end;
      next = end + 1;
    }
    // An anchored pattern makes its one attempt only.
    if (st.prog.mustHead) next = n + 1;
    start_ = next;
    if (matched) return true;
  }
  done_ = true;
  return false;
}

FindResult Find(std::string_view pattern, std::string_view subject, std::size_t offset, std::int64_t limit) {
  FindResult out;
  Searcher searcher(pattern, subject, offset);
  if (limit != 0) {
    MatchData m;
    while (searcher.Next(m)) {
      out.Matches.push_back(m);
      if (static_cast<std::int64_t>(out.Matches.size()) == limit) break;
    }
  }
  out.Err = searcher.Err();
  return out;
}

}  // namespace oa::oam
