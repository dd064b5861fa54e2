#pragma once
// A set of flags over one unsigned raw value. Every raw value is accepted and kept, named or not,
// so bits a newer peer sets survive a decode and an encode unchanged.
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <type_traits>

namespace nimbrel::protocol {

template <class Derived, class Raw>
struct OptionSet {
    static_assert(std::is_unsigned_v<Raw>);
    using RawValue = Raw;
    Raw rawValue{};

    constexpr OptionSet() = default;
    constexpr explicit OptionSet(Raw raw) : rawValue(raw) {}
    // The union of the listed members; an empty list is the empty set.
    constexpr OptionSet(std::initializer_list<Derived> members) {
        for (const Derived& m : members) rawValue = static_cast<Raw>(rawValue | m.rawValue);
    }

    constexpr bool isEmpty() const { return rawValue == 0; }
    constexpr bool contains(Derived m) const { return (rawValue & m.rawValue) == m.rawValue; }
    constexpr bool isSubset(Derived of) const { return (rawValue & ~of.rawValue) == 0; }
    constexpr bool isSuperset(Derived of) const { return of.isSubset(self()); }
    constexpr bool isDisjoint(Derived with) const { return (rawValue & with.rawValue) == 0; }

    constexpr Derived unionWith(Derived o) const { return make(rawValue | o.rawValue); }
    constexpr Derived intersection(Derived o) const { return make(rawValue & o.rawValue); }
    constexpr Derived symmetricDifference(Derived o) const { return make(rawValue ^ o.rawValue); }
    constexpr Derived subtracting(Derived o) const { return make(rawValue & ~o.rawValue); }

    // True when the member was not yet there.
    constexpr bool insert(Derived m) {
        const bool was = contains(m);
        rawValue = static_cast<Raw>(rawValue | m.rawValue);
        return !was;
    }
    // True when the member was there.
    constexpr bool remove(Derived m) {
        const bool was = contains(m);
        rawValue = static_cast<Raw>(rawValue & ~m.rawValue);
        return was;
    }
    constexpr void update(Derived m) { rawValue = static_cast<Raw>(rawValue | m.rawValue); }

    friend constexpr Derived operator|(Derived a, Derived b) { return a.unionWith(b); }
    friend constexpr Derived operator&(Derived a, Derived b) { return a.intersection(b); }
    friend constexpr Derived operator^(Derived a, Derived b) { return a.symmetricDifference(b); }
    friend constexpr Derived operator-(Derived a, Derived b) { return a.subtracting(b); }
    constexpr Derived& operator|=(Derived o) {
        rawValue = static_cast<Raw>(rawValue | o.rawValue);
        return static_cast<Derived&>(*this);
    }
    constexpr Derived& operator&=(Derived o) {
        rawValue = static_cast<Raw>(rawValue & o.rawValue);
        return static_cast<Derived&>(*this);
    }
    friend constexpr bool operator==(Derived a, Derived b) { return a.rawValue == b.rawValue; }
    friend constexpr bool operator<(Derived a, Derived b) { return a.rawValue < b.rawValue; }

  private:
    static constexpr Derived make(unsigned long long v) { return Derived(static_cast<Raw>(v)); }
    constexpr Derived self() const { return make(rawValue); }
};

}  // namespace nimbrel::protocol

// Hashing by raw value, for sets and maps keyed by a flag set.
#define NIMBREL_OPTION_SET_HASH(Type)                                \
    template <>                                                      \
    struct std::hash<Type> {                                         \
        std::size_t operator()(const Type& v) const noexcept {       \
            return std::hash<typename Type::RawValue>{}(v.rawValue); \
        }                                                            \
    };
