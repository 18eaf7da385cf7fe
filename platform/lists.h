// Two small containers of the run-time library: a set of numbered bits and a
// list that several threads share.
//
// `TBits` grows as bits are set; a bit past its end reads as clear. `OpenBit`
// gives the lowest clear bit, which a caller reserves by setting it (the
// numbers of automatic names are handed out this way).
//
// `TThreadList` keeps its items behind a re-entrant lock: `Add` and `Remove`
// take the lock for their own step; `LockList` hands out the items with the
// lock held until `UnlockList`, so a caller can walk or change them as one
// step. The list holds pointers it does not own.
#pragma once

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <vector>

namespace platform {

class TBits {
public:
    // Bit n; false for any n past the end (or negative).
    bool Bits(int n) const;
    // Sets or clears bit n (n >= 0), growing the set as needed.
    void SetBits(int n, bool value);
    // The lowest clear bit: the size when every bit is set.
    int OpenBit() const;
    int Size() const { return static_cast<int>(Items.size()); }

private:
    std::vector<bool> Items;
};

template <class T>
class TThreadList {
public:
    // Appends the item unless it is in the list already.
    void Add(T* item) {
        std::lock_guard<std::recursive_mutex> guard(Lock);
        if (std::find(Items.begin(), Items.end(), item) == Items.end()) Items.push_back(item);
    }
    // Removes the item; nothing when it is not in the list.
    void Remove(T* item) {
        std::lock_guard<std::recursive_mutex> guard(Lock);
        auto it = std::find(Items.begin(), Items.end(), item);
        if (it != Items.end()) Items.erase(it);
    }
    // The items, with the lock held until UnlockList (same thread).
    std::vector<T*>& LockList() {
        Lock.lock();
        return Items;
    }
    void UnlockList() { Lock.unlock(); }
    // A copy of the items taken under the lock.
    std::vector<T*> Snapshot() {
        std::lock_guard<std::recursive_mutex> guard(Lock);
        return Items;
    }

private:
    std::recursive_mutex Lock;
    std::vector<T*> Items;  // not owned
};

}  // namespace platform
