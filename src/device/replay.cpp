/*
 * Records received counters in a 2048-bit ring of 64-bit words, with last_ one past the highest
 * counter seen; it passes newer counters and unseen ones up to kWindowSize behind.
 */
#include "device/replay.h"

namespace device {

void ReplayWindow::Reset() {
  bits_.fill(0);
  last_ = 0;
}

bool ReplayWindow::Check(uint64_t counter) const {
  if (counter >= kRejectAfterMessages) return false;
  if (counter + 1 > last_) return true;
  // Example: with last_ 3000, counter 1015 gives 3000 − 1016 = 1984 and is rejected, while 1016
  // passes.
  if (last_ - (counter + 1) >= kWindowSize) return false;
  uint64_t word = (counter / 64) % kWords;
  return !(bits_[word] & (uint64_t(1) << (counter % 64)));
}

bool ReplayWindow::Accept(uint64_t counter) {
  if (!Check(counter)) return false;
  if (counter + 1 > last_) {
    // Clear the words that the window slides over.
    uint64_t oldWord = last_ == 0 ? 0 : (last_ - 1) / 64;
    uint64_t newWord = counter / 64;
    if (last_ == 0) {
      bits_.fill(0);
    } else if (newWord > oldWord) {
      uint64_t steps = newWord - oldWord;
      // A jump of 32 or more words makes every stored bit stale.
      if (steps >= kWords) {
        bits_.fill(0);
      } else {
        for (uint64_t w = oldWord + 1; w <= newWord; w++) bits_[w % kWords] = 0;
      }
    }
    last_ = counter + 1;
  }
  bits_[(counter / 64) % kWords] |= uint64_t(1) << (counter % 64);
  return true;
}

}  // namespace device
