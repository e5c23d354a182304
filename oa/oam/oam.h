// The script language's pattern matcher: byte-wise classes (%a %d %s ...
// and their complements), sets with ranges, the dot, anchors, the four
// repetitions * + - ? of a single class, captures, position captures (),
// balanced pairs %bxy and back-references %1 to %9.
//
//   oam::FindResult r = oam::Find("(%w+)=(%w+)", "key=val", 0, 1);
//   if (r.Err) ...;                        // a bad pattern: r.Err->Text()
//   r.Matches[0].Capture(2);               // 0, the start of capture 1
//
// A pattern is parsed and compiled once per search and run by a backtracking
// machine with a stack of its own on the heap, so neither a long subject
// nor a pattern that backtracks much can exhaust the host's stack. Without
// back-references, a state of the machine that failed once is not tried
// again, so a search costs at most (repetitions x subject length) steps.
// Nothing is shared between calls: any number may run at once.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oa::oam {

// A bad pattern, or a back-reference that cannot be served while matching.
struct Error {
  // Offset in the pattern; -1: found after the pattern's end was consumed;
  // -2: found while matching.
  int Pos = 0;
  std::string Message;

  // "<message> at <pos>", "<message> at EOS", or the message alone.
  std::string Text() const;
};

// One match: capture slots of offset << 1, bit 0 set for a position
// capture. Slots 0 and 1 are the whole match (end exclusive); 2k and 2k+1
// are capture k, numbered by their opening parentheses. A position capture
// holds its 1-based position in both of its slots.
// The slots of a match with up to two captures are kept inside it, so the
// many matches of a long subject cost no allocation each.
class MatchData {
 public:
  MatchData() = default;
  explicit MatchData(const std::vector<std::uint32_t>& slots) : MatchData(slots.data(), slots.size()) {}
  MatchData(const std::uint32_t* slots, std::size_t n) : size_(n) {
    if (size_ <= kInline) {
      std::copy(slots, slots + n, inline_.begin());
    } else {
      more_.assign(slots, slots + n);
    }
  }

  std::size_t CaptureLength() const { return size_; }
  // The offset (or position) in slot i; i below CaptureLength.
  std::uint32_t Capture(std::size_t i) const { return slot(i) >> 1; }
  bool IsPosCapture(std::size_t i) const { return (slot(i) & 1) != 0; }
  // The slot words themselves.
  std::vector<std::uint32_t> Slots() const {
    if (size_ > kInline) return more_;
    return std::vector<std::uint32_t>(inline_.begin(), inline_.begin() + static_cast<std::ptrdiff_t>(size_));
  }

 private:
  static constexpr std::size_t kInline = 6;
  std::uint32_t slot(std::size_t i) const { return size_ <= kInline ? inline_[i] : more_[i]; }

  std::size_t size_ = 0;
  std::array<std::uint32_t, kInline> inline_{};
  std::vector<std::uint32_t> more_;
};

struct FindResult {
  // In subject order, never overlapping.
  std::vector<MatchData> Matches;
  // A bad pattern (Matches empty), or a back-reference error found while
  // matching (Matches holds those found before it).
  std::optional<Error> Err;
};

// The longest subject Find accepts: every offset and position fits a slot.
inline constexpr std::size_t kMaxSubject = (std::size_t{1} << 31) - 2;

// The successive matches of a pattern in a subject, found one at a time,
// as Find finds them (Find is a loop over Next). The subject's bytes must
// stay where they are while the searcher is in use.
class Searcher {
 public:
  Searcher(std::string_view pattern, std::string_view subject, std::size_t offset);
  ~Searcher();
  Searcher(Searcher&&) noexcept;
  Searcher& operator=(Searcher&&) noexcept;

  // A bad pattern or a subject too long (set from the start), or a
  // back-reference error found while matching; Next then finds nothing.
  const std::optional<Error>& Err() const { return err_; }
  // Whether Next can still meet an error: the pattern has back-references.
  bool MatchingCanFail() const;
  // The next match into out; false when there is none left or on an error.
  bool Next(MatchData& out);

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::optional<Error> err_;
  std::size_t start_;
  bool done_ = false;
};

// The successive matches of pattern in subject from offset on (an offset
// past the end finds nothing), at most limit of them (a negative limit:
// all; 0: none). An anchored pattern makes one attempt, at the offset. An
// empty match moves the next attempt one byte on. A subject longer than
// kMaxSubject is refused with an error at -2.
FindResult Find(std::string_view pattern, std::string_view subject, std::size_t offset, std::int64_t limit);

}  // namespace oa::oam
