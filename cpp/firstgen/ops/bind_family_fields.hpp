// What a family's constructor sets after the catalogue row's (decoded attributes, the
// placement and expansion flags, a port's number): each family's own setter, run on every
// operator of the family, its own class's or a subclass's. A class's setters are found once,
// from its families, as the catalogue binds it (an operator made runs those alone, in the
// order of the list: a later family's setting stands over an earlier one's). Host edge.
#pragma once

#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

#include "catalogue_classes.hpp"
#include "host/python_host.hpp"

namespace npu::firstgen {

class FamilyFields {
public:
    using Set = std::function<void(py::handle, Operator&)>;

    // The setter of family T: `set(op)` or `set(self, op)` over the operator as a T.
    template <class T, class F>
    void add(F set) {
        entries_.push_back({FamilyOf<T>::value, [set](py::handle self, Operator& op) {
                                T& member = *dyn_cast<T>(&op);
                                if constexpr (std::is_invocable_v<F, py::handle, T&>)
                                    set(self, member);
                                else
                                    set(member);
                            }});
    }
    // The setters of an operator of the families `kinds`, in the list's order.
    std::vector<Set> of(const FamilyKinds& kinds) const {
        std::vector<Set> out;
        for (const Entry& e : entries_)
            if (kinds.has(e.family)) out.push_back(e.set);
        return out;
    }

private:
    struct Entry {
        Family family;
        Set set;
    };
    std::vector<Entry> entries_;
};

// Every family's setters, in the order they run (bind_ops_shape_values.cpp).
const FamilyFields& family_fields();

// Each group of families adds its setters (bind_ops_<group>.cpp).
void add_input_fields(FamilyFields& list);
void add_view_fields(FamilyFields& list);
void add_conv_fields(FamilyFields& list);
void add_matmul_fields(FamilyFields& list);
void add_slice_fields(FamilyFields& list);
void add_join_split_fields(FamilyFields& list);
void add_arith_fields(FamilyFields& list);
void add_series_fields(FamilyFields& list);
void add_mcu_binary_fields(FamilyFields& list);
void add_reduce_fields(FamilyFields& list);
void add_softmax_fields(FamilyFields& list);
void add_control_fields(FamilyFields& list);
void add_tensor_array_fields(FamilyFields& list);

}  // namespace npu::firstgen
