// Hash tables keyed by object identity (a non-null pointer), in one flat array.
//
// The compile keys its tables by operator, thousands of them per graph: a node-based
// std::unordered_map costs a heap node per key and two scattered reads per lookup (the
// bucket, then the node), which on a large graph are cache misses. Here a lookup probes
// consecutive slots of one array (open addressing, linear probing), and a removed key
// leaves a marker that later insertions reuse. Iteration order is unspecified; callers
// that need an order keep it themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "common/errors.hpp"

namespace npu {

template <class Key, class Value>
class PointerMap {
public:
    PointerMap() = default;

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void clear() {
        slots_.clear();
        size_ = used_ = 0;
    }

    // The value under `key`, or null.
    Value* find(Key* key) {
        Slot* slot = lookup(key);
        return slot ? &slot->value : nullptr;
    }
    const Value* find(Key* key) const { return const_cast<PointerMap*>(this)->find(key); }
    bool contains(Key* key) const { return lookup(key) != nullptr; }

    // The value under `key`, `value` stored when `key` is new; whether it was new.
    std::pair<Value*, bool> insert(Key* key, Value value = Value{}) {
        if (!key) fail("[BUG] PointerMap: a null key");
        if (Slot* slot = lookup(key)) return {&slot->value, false};
        // Full with live keys and markers: rehashed with room for twice the live keys.
        if (4 * (used_ + 1) > 3 * slots_.size()) rehash(capacity_for(2 * (size_ + 1)));
        Slot& slot = free_slot(key);
        if (slot.key == nullptr) ++used_;
        slot.key = key;
        slot.value = std::move(value);
        ++size_;
        return {&slot.value, true};
    }
    // Stores `value` under `key`, new or not.
    void assign(Key* key, Value value) { *insert(key).first = std::move(value); }

    // Removes `key`; false when it was none.
    bool erase(Key* key) {
        Slot* slot = lookup(key);
        if (!slot) return false;
        slot->key = removed();
        slot->value = Value{};
        --size_;
        return true;
    }

    // Makes room for `n` keys without growing again.
    void reserve(size_t n) {
        if (capacity_for(n) > slots_.size()) rehash(capacity_for(n));
    }

    // Calls f(key, value) for each key, in no particular order.
    template <class F>
    void for_each(F f) const {
        for (const Slot& slot : slots_)
            if (live(slot.key)) f(slot.key, slot.value);
    }

private:
    struct Slot {
        Key* key = nullptr;  // null: never used; removed(): a key was removed here
        Value value{};
    };

    // The slots that hold `n` keys at most three quarters full: a power of two, 16 at least.
    static size_t capacity_for(size_t n) {
        size_t capacity = 16;
        while (3 * capacity < 4 * n) capacity *= 2;
        return capacity;
    }

    static Key* removed() { return reinterpret_cast<Key*>(~uintptr_t(0)); }
    static bool live(Key* key) { return key != nullptr && key != removed(); }

    size_t home(Key* key) const {
        // Objects are aligned, so the low bits carry nothing; the multiplication spreads the rest.
        const uint64_t h = (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key)) >> 3) * 0x9E3779B97F4A7C15ull;
        return static_cast<size_t>(h >> 32) & (slots_.size() - 1);
    }

    Slot* lookup(Key* key) const {
        if (slots_.empty() || !key) return nullptr;
        const size_t mask = slots_.size() - 1;
        for (size_t i = home(key);; i = (i + 1) & mask) {
            const Slot& slot = slots_[i];
            if (slot.key == key) return const_cast<Slot*>(&slot);
            if (slot.key == nullptr) return nullptr;
        }
    }

    // The first slot on `key`'s probe path that holds no live key (`key` is not in the map).
    Slot& free_slot(Key* key) {
        const size_t mask = slots_.size() - 1;
        for (size_t i = home(key);; i = (i + 1) & mask)
            if (!live(slots_[i].key)) return slots_[i];
    }

    // Moves every live key into `capacity` slots (a power of two), dropping the removal markers.
    void rehash(size_t capacity) {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(capacity, Slot{});
        used_ = size_;
        for (Slot& slot : old)
            if (live(slot.key)) {
                Slot& to = free_slot(slot.key);
                to.key = slot.key;
                to.value = std::move(slot.value);
            }
    }

    std::vector<Slot> slots_;
    size_t size_ = 0;  // live keys
    size_t used_ = 0;  // slots that are not free: live keys and removal markers
};

// A set of objects by identity.
template <class Key>
class PointerSet {
public:
    PointerSet() = default;
    PointerSet(std::initializer_list<Key*> keys) {
        for (Key* key : keys) insert(key);
    }
    template <class It>
    PointerSet(It first, It last) {
        for (; first != last; ++first) insert(&**first);
    }

    // Whether `key` was new.
    bool insert(Key* key) { return map_.insert(key).second; }
    bool erase(Key* key) { return map_.erase(key); }
    bool contains(Key* key) const { return map_.contains(key); }
    size_t size() const { return map_.size(); }
    bool empty() const { return map_.empty(); }
    void reserve(size_t n) { map_.reserve(n); }
    void clear() { map_.clear(); }

private:
    struct Nothing {};
    PointerMap<Key, Nothing> map_;
};

}  // namespace npu
