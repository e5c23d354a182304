#include "oa/oaa/dump.h"

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace oa::oaa {
namespace {

constexpr std::string_view kUnit = "   ";

// One step of the walk. The walk keeps its own stack of steps, so the
// tree's depth never reaches the C++ stack.
struct Step {
  enum Op {
    kRecord,     // a record (or "<nil>" when rec is null) at level
    kText,       // an element of a name list: the text at level
    kEmpty,      // "<empty>" at level
    kFieldHead,  // a structured field's line: "<name>: " at level
    kPlain,      // a plain field's line: "<name>: <text>" at level
  };
  Op op;
  int level;
  const Record* rec = nullptr;
  std::string_view name = {};
  std::string_view text = {};
};

// A field as the record listed it, kept until its steps are pushed.
struct Entry {
  enum Kind { kText, kFlag, kChild, kExprs, kStmts, kNames, kFields };
  Kind kind;
  std::string_view name;
  std::string_view text = {};  // kText and kFlag
  const Record* rec = nullptr;  // kChild
  const void* list = nullptr;   // the list's first element
  std::size_t size = 0;
  bool plain() const { return kind == kText || kind == kFlag; }
};

class Collector final : public FieldVisitor {
 public:
  explicit Collector(std::vector<Entry>& out) : out_(out) {}
  void Text(std::string_view name, std::string_view value) override {
    out_.push_back({Entry::kText, name, value});
  }
  void Flag(std::string_view name, bool value) override {
    out_.push_back({Entry::kFlag, name, value ? "true" : "false"});
  }
  void Child(std::string_view name, const Record* value) override {
    out_.push_back({Entry::kChild, name, {}, value});
  }
  void Exprs(std::string_view name, std::span<const ExprPtr> list) override {
    out_.push_back({Entry::kExprs, name, {}, nullptr, list.data(), list.size()});
  }
  void Stmts(std::string_view name, std::span<const StmtPtr> list) override {
    out_.push_back({Entry::kStmts, name, {}, nullptr, list.data(), list.size()});
  }
  void Names(std::string_view name, std::span<const std::string> list) override {
    out_.push_back({Entry::kNames, name, {}, nullptr, list.data(), list.size()});
  }
  void Fields(std::string_view name, std::span<const Field> list) override {
    out_.push_back({Entry::kFields, name, {}, nullptr, list.data(), list.size()});
  }

 private:
  std::vector<Entry>& out_;
};

class Dumper {
 public:
  std::string Run(const StmtList& stmts) {
    PushStmts(stmts, 0);
    while (!steps_.empty()) {
      Step s = steps_.back();
      steps_.pop_back();
      switch (s.op) {
        case Step::kRecord:
          DumpRecord(s.rec, s.level);
          break;
        case Step::kText:
          Line(s.level).append(s.text);
          break;
        case Step::kEmpty:
          Line(s.level).append("<empty>");
          break;
        case Step::kFieldHead:
          Line(s.level).append(s.name).append(": ");
          break;
        case Step::kPlain:
          Line(s.level).append(s.name).append(": ").append(s.text);
          break;
      }
    }
    return std::move(out_);
  }

 private:
  // Starts a new output line with the level's indent and returns the text
  // to append to.
  std::string& Line(int level) {
    if (!first_) out_ += '\n';
    first_ = false;
    for (int i = 0; i < level; ++i) out_.append(kUnit);
    return out_;
  }

  void DumpRecord(const Record* rec, int level) {
    if (!rec) {
      Line(level).append("<nil>");
      return;
    }
    entries_.clear();
    Collector collect(entries_);
    rec->VisitFields(collect);
    if (entries_.empty()) {
      Line(level).append("<empty>");
      return;
    }
    if (entries_.size() == 1 && entries_[0].plain()) {
      Line(level).append("- Node$").append(rec->RecordName()).append(": ").append(entries_[0].text);
      return;
    }
    Line(level).append("- Node$").append(rec->RecordName());
    // Pushed last field first so that they come off the stack in order.
    for (std::size_t i = entries_.size(); i-- > 0;) {
      const Entry e = entries_[i];
      if (e.plain()) {
        steps_.push_back({Step::kPlain, level + 1, nullptr, e.name, e.text});
        continue;
      }
      PushValue(e, level + 2);
      steps_.push_back({Step::kFieldHead, level + 1, nullptr, e.name});
    }
  }

  void PushValue(const Entry& e, int level) {
    if (e.kind == Entry::kChild) {
      steps_.push_back({Step::kRecord, level, e.rec});
      return;
    }
    if (e.size == 0) {
      steps_.push_back({Step::kEmpty, level});
      return;
    }
    for (std::size_t i = e.size; i-- > 0;) {
      switch (e.kind) {
        case Entry::kExprs:
          steps_.push_back({Step::kRecord, level, static_cast<const ExprPtr*>(e.list)[i].get()});
          break;
        case Entry::kStmts:
          steps_.push_back({Step::kRecord, level, static_cast<const StmtPtr*>(e.list)[i].get()});
          break;
        case Entry::kFields:
          steps_.push_back({Step::kRecord, level, &static_cast<const Field*>(e.list)[i]});
          break;
        case Entry::kNames:
          steps_.push_back({Step::kText, level, nullptr, {}, static_cast<const std::string*>(e.list)[i]});
          break;
        default:
          break;
      }
    }
  }

  void PushStmts(const StmtList& stmts, int level) {
    Entry e{Entry::kStmts, {}, {}, nullptr, stmts.data(), stmts.size()};
    PushValue(e, level);
  }

  std::vector<Step> steps_;
  std::vector<Entry> entries_;
  std::string out_;
  bool first_ = true;
};

}  // namespace

std::string Dump(const StmtList& stmts) { return Dumper().Run(stmts); }

}  // namespace oa::oaa
