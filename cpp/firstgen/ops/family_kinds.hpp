// An operator's families: each class of the operator catalogue (op_catalogue.hpp) is a
// family, and so are the few C++ bases the catalogue has no row of (views, the space and
// batch reshuffles). An operator holds the set of families its class belongs to, set as it
// is made (the catalogue row's, catalogue_rows.hpp), and is tested by that set: `isa<T>` and
// `dyn_cast<T>` (operator.hpp) answer what `dynamic_cast<T*>` answers, without walking the
// class hierarchy. Plain C++.
#pragma once

#include <cstddef>
#include <cstdint>

#include "op_catalogue.hpp"

// The C++ bases that are families without a catalogue row of their own.
#define NPU_FIRSTGEN_BASE_FAMILIES(X) \
    X(OpsView)                        \
    X(OpsSpaceBatch)

namespace npu::firstgen {

#define NPU_FAMILY_OF_ROW(Cls, bases, type, device, inputs, declared) Cls,
#define NPU_FAMILY_OF_BASE(Cls) Cls,
enum class Family : uint8_t { NPU_FIRSTGEN_OPS(NPU_FAMILY_OF_ROW) NPU_FIRSTGEN_BASE_FAMILIES(NPU_FAMILY_OF_BASE) Count };
#undef NPU_FAMILY_OF_BASE
#undef NPU_FAMILY_OF_ROW

// A set of families, one bit each.
class FamilyKinds {
public:
    constexpr FamilyKinds() = default;
    constexpr bool has(Family f) const { return (words_[index(f) / 64] >> (index(f) % 64) & 1) != 0; }
    constexpr void add(Family f) { words_[index(f) / 64] |= uint64_t{1} << (index(f) % 64); }
    constexpr bool operator==(const FamilyKinds& o) const {
        for (size_t i = 0; i < WORDS; ++i)
            if (words_[i] != o.words_[i]) return false;
        return true;
    }
    constexpr bool operator!=(const FamilyKinds& o) const { return !(*this == o); }

private:
    static constexpr size_t WORDS = (static_cast<size_t>(Family::Count) + 63) / 64;
    static constexpr size_t index(Family f) { return static_cast<size_t>(f); }
    uint64_t words_[WORDS] = {};
};

// The family of class T (declared for the families alone: a test of another class is a
// compile error).
template <class T>
struct FamilyOf;

#define NPU_DECLARE_FAMILY_CLASS(Cls) \
    class Cls;                        \
    template <>                       \
    struct FamilyOf<Cls> {            \
        static constexpr Family value = Family::Cls; \
    };
#define NPU_DECLARE_ROW_FAMILY(Cls, bases, type, device, inputs, declared) NPU_DECLARE_FAMILY_CLASS(Cls)
NPU_FIRSTGEN_OPS(NPU_DECLARE_ROW_FAMILY)
NPU_FIRSTGEN_BASE_FAMILIES(NPU_DECLARE_FAMILY_CLASS)
#undef NPU_DECLARE_ROW_FAMILY
#undef NPU_DECLARE_FAMILY_CLASS

}  // namespace npu::firstgen
