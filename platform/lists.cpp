/*
 * Keeps the bits in a vector that never shrinks, sized by the highest bit ever set.
 */
#include "platform/lists.h"

namespace platform {

bool TBits::Bits(int n) const { return n >= 0 && static_cast<size_t>(n) < Items.size() && Items[size_t(n)]; }

void TBits::SetBits(int n, bool value) {
    if (n < 0) return;
    if (static_cast<size_t>(n) >= Items.size()) {
        // Bits past the end already read as clear, so no growth is needed.
        if (!value) return;
        Items.resize(size_t(n) + 1, false);
    }
    Items[size_t(n)] = value;
}

int TBits::OpenBit() const {
    // With bits 0, 1 and 3 set, the search stops at 2.
    auto it = std::find(Items.begin(), Items.end(), false);
    return static_cast<int>(it - Items.begin());
}

}  // namespace platform
