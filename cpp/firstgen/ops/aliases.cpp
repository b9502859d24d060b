// The aliasing base's hooks (ops_aliases.hpp): an alias answers its own extra attribute,
// else the aliased operator's, and hands an extra function to the operator it reads
// through. Plain C++.
#include "ops_aliases.hpp"

namespace npu::firstgen {

ExtraValue OpsRefBase::extra_attr(const std::string& name) {
    ExtraValue own = own_extra_attr(name);
    if (!is_none(own)) return own;
    if (Operator* target = ref_op()) return target->extra_attr(name);
    return {};
}

void OpsRefBase::do_extra_func(ExtraCall& call) {
    if (use_ref_ && ref_op()) return ref_op()->do_extra_func(call);
    call_own_extra_func(call);
}

}  // namespace npu::firstgen
