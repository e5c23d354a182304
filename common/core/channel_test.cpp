#include "common/core/channel.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

namespace core::chan_detail {
namespace {

// The channels' queue against a deque, under a random mix of pushes, pops
// and removals that keeps it short for long stretches and then lets it
// grow: the same elements in the same order throughout, and no more room
// than twice its longest, however many elements went through it.
TEST(Fifo, KeepsOrderAndItsRoom) {
  std::mt19937 rng(7);
  Fifo<std::string> q;
  std::deque<std::string> model;
  std::size_t longest = 0, capacityAtLongest = 0;
  for (int step = 0; step < 20000; ++step) {
    const int phase = (step / 1000) % 4;  // 0-2: about as many pops as pushes; 3: more pushes
    const unsigned op = rng() % 16;
    if (op < (phase == 3 ? 12u : 7u)) {
      // Long enough to live on the heap: a moved-from element left behind
      // would show as a wrong element, not only as a lost one.
      std::string v = "element number " + std::to_string(step);
      q.push_back(v);
      model.push_back(v);
    } else if (op < 15) {
      if (!model.empty()) {
        ASSERT_EQ(q.front(), model.front());
        std::string taken = std::move(q.front());
        q.pop_front();
        model.pop_front();
      }
    } else {
      auto odd = [](const std::string& e) { return e.back() % 2 == 1; };
      q.erase_if(odd);
      std::erase_if(model, odd);
    }
    ASSERT_EQ(q.size(), model.size()) << "step " << step;
    ASSERT_EQ(q.empty(), model.empty());
    ASSERT_TRUE(std::equal(q.begin(), q.end(), model.begin(), model.end())) << "step " << step;
    if (model.size() > longest) {
      longest = model.size();
      capacityAtLongest = q.capacity();
    }
  }
  EXPECT_GT(longest, 100u);
  EXPECT_LE(q.capacity(), 2 * longest);
  EXPECT_EQ(q.capacity(), capacityAtLongest) << "the room grew after the queue was at its longest";
  q.clear();
  EXPECT_TRUE(q.empty());
}

}  // namespace
}  // namespace core::chan_detail
