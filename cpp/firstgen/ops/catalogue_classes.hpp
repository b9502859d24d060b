// The C++ classes of the operator catalogue (op_catalogue.hpp). A class whose family is
// built is declared by its family header, included here; every other row is declared
// from the table, with the base hooks. Each row's bases are checked against the class.
#pragma once

#include <type_traits>

#include "family_kinds.hpp"
#include "op_catalogue.hpp"
#include "ops_aliases.hpp"
#include "ops_arith.hpp"
#include "ops_control.hpp"
#include "ops_conv.hpp"
#include "ops_inputs.hpp"
#include "ops_join_split.hpp"
#include "ops_matmul.hpp"
#include "ops_mcu_binary.hpp"
#include "ops_rearrange.hpp"
#include "ops_reduce.hpp"
#include "ops_series.hpp"
#include "ops_shape_values.hpp"
#include "ops_slice.hpp"
#include "ops_softmax.hpp"
#include "ops_tensor_array.hpp"
#include "ops_views.hpp"

#define NPU_UNPAREN(...) __VA_ARGS__
#define NPU_FIRST_OF(first, ...) first
#define NPU_FIRST_BASE(bases) NPU_FIRST_OF bases

namespace npu::firstgen {

using OpsBase = Operator;

#define NPU_DECLARE_FAMILY(Cls, bases)
#define NPU_DECLARE_GENERATED(Cls, bases)                  \
    class Cls : public NPU_FIRST_BASE(bases) {             \
    public:                                                \
        using NPU_FIRST_BASE(bases)::NPU_FIRST_BASE(bases); \
    };
#define NPU_DECLARE_OP(Cls, bases, type, device, inputs, declared) NPU_DECLARE_##declared(Cls, bases)
NPU_FIRSTGEN_OPS(NPU_DECLARE_OP)
#undef NPU_DECLARE_OP
#undef NPU_DECLARE_GENERATED
#undef NPU_DECLARE_FAMILY

// Whether every class of `Bases` is a base of `Cls`.
template <class Cls, class... Bases>
constexpr bool derives_from_all = (std::is_base_of_v<Bases, Cls> && ...);

#define NPU_CHECK_BASES(Cls, bases, type, device, inputs, declared) \
    static_assert(derives_from_all<Cls, NPU_UNPAREN bases>, #Cls " does not derive from its bases " #bases);
NPU_FIRSTGEN_OPS(NPU_CHECK_BASES)
#undef NPU_CHECK_BASES

// The families of class T: every family class T derives from, T's own among them.
template <class T>
constexpr FamilyKinds kinds_of() {
    FamilyKinds kinds;
#define NPU_ADD_FAMILY(Cls) \
    if (std::is_base_of_v<Cls, T>) kinds.add(Family::Cls);
#define NPU_ADD_ROW_FAMILY(Cls, bases, type, device, inputs, declared) NPU_ADD_FAMILY(Cls)
    NPU_FIRSTGEN_OPS(NPU_ADD_ROW_FAMILY)
    NPU_FIRSTGEN_BASE_FAMILIES(NPU_ADD_FAMILY)
#undef NPU_ADD_ROW_FAMILY
#undef NPU_ADD_FAMILY
    return kinds;
}

}  // namespace npu::firstgen
