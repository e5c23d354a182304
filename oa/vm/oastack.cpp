/*
 * The value stack's bulk operations, which check the room first and then write the slots directly,
 * setting the top last.
 */
#include "oa/vm/oastack.h"

namespace oa {

void registry::Insert(LValue v, std::int64_t i) {
  if (i < 0) i = 0;
  if (i >= top) {
    Set(i, v);
    return;
  }
  if (top >= cap_) valueStackOverflow(*this);
  // Runs downwards so that each slot is read before it is overwritten: with top 3 and i 1, slot 2
  // moves to 3, then 1 to 2.
  for (std::int64_t k = top; k > i; --k) array[k] = array[k - 1];
  array[i] = v;
  ++top;
}

void registry::CopyRange(std::int64_t dst, std::int64_t src, std::int64_t limit, std::int64_t n) {
  if (n < 0) n = 0;
  if (dst < 0 || dst + n > cap_) valueStackOverflow(*this);
  const std::int64_t live = top;
  for (std::int64_t k = 0; k < n; ++k) {
    const std::int64_t s = src + k;
    array[dst + k] = s >= 0 && s < live && (limit < 0 || s < limit) ? array[s] : LNil;
  }
  top = dst + n;
}

void registry::FillNil(std::int64_t i, std::int64_t n) {
  if (n < 0) n = 0;
  if (i < 0 || i + n > cap_) valueStackOverflow(*this);
  for (std::int64_t k = 0; k < n; ++k) array[i + k] = LNil;
  top = i + n;
}

}  // namespace oa
