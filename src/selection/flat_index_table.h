#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace kdtree {

/// An open-addressing hash table keyed by 32-bit object indices, with one flat array and no
/// allocation per entry: the sets and maps of the selectors and leaves. Index 2^32 - 1 is
/// reserved as the empty slot (the tree refuses meshes of 2^32 objects or more).
template <class Value>
class FlatIndexTable {
public:
    static constexpr std::uint32_t emptyKey = std::numeric_limits<std::uint32_t>::max();

    /// Room for `expected` entries without growing.
    explicit FlatIndexTable(std::size_t expected = 0) { allocate(capacityFor(expected)); }

    /// Inserts `key` with `value` unless present; returns whether it was inserted.
    bool insert(std::uint32_t key, const Value& value = Value{}) {
        Slot& slot = find(key);
        if (slot.key == key) return false;
        slot.key = key;
        slot.value = value;
        if (++count * 4 > slots.size() * 3) grow();
        return true;
    }

    /// The value of `key`, inserted with a default value when absent.
    Value& operator[](std::uint32_t key) {
        Slot* slot = &find(key);
        if (slot->key != key) {
            insert(key);
            slot = &find(key);
        }
        return slot->value;
    }

    /// The value of `key`, which must be present.
    const Value& at(std::uint32_t key) const { return const_cast<FlatIndexTable*>(this)->find(key).value; }

    /// The value of `key`, or `fallback` when it is absent.
    Value get(std::uint32_t key, const Value& fallback) const {
        const Slot& slot = const_cast<FlatIndexTable*>(this)->find(key);
        return slot.key == key ? slot.value : fallback;
    }

    bool contains(std::uint32_t key) const { return const_cast<FlatIndexTable*>(this)->find(key).key == key; }

    /// Calls `fn(key, value)` for every entry, in no particular order.
    template <class Fn>
    void forEach(Fn&& fn) const {
        for (const Slot& slot : slots) {
            if (slot.key != emptyKey) fn(slot.key, slot.value);
        }
    }

    std::size_t size() const { return count; }

private:
    struct Slot {
        std::uint32_t key = emptyKey;
        Value value{};
    };

    static std::size_t capacityFor(std::size_t expected) {
        std::size_t capacity = 16;
        while (capacity * 3 < expected * 4 + 4) capacity *= 2;
        return capacity;
    }

    void allocate(std::size_t capacity) {
        slots.assign(capacity, Slot{});
        mask = capacity - 1;
    }

    // The slot holding `key`, or the empty slot where it would go.
    Slot& find(std::uint32_t key) {
        std::size_t i = (static_cast<std::uint64_t>(key) * 0x9E3779B97F4A7C15ull) >> 32 & mask;
        while (slots[i].key != emptyKey && slots[i].key != key) i = (i + 1) & mask;
        return slots[i];
    }

    void grow() {
        std::vector<Slot> old = std::move(slots);
        allocate(old.size() * 2);
        for (const Slot& slot : old) {
            if (slot.key != emptyKey) find(slot.key) = slot;
        }
    }

    std::vector<Slot> slots;
    std::size_t mask = 0;
    std::size_t count = 0;
};

/// A set of object indices.
class FlatIndexSet {
public:
    explicit FlatIndexSet(std::size_t expected = 0) : table(expected) {}
    /// Inserts `key`; returns whether it was new.
    bool insert(std::uint32_t key) { return table.insert(key); }
    bool contains(std::uint32_t key) const { return table.contains(key); }
    std::size_t size() const { return table.size(); }

private:
    struct Nothing {};
    FlatIndexTable<Nothing> table;
};

}  // namespace kdtree
