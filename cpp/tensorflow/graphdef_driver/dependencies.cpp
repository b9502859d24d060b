// Pruning and the tensor dependency maps.
#include "passes.hpp"

namespace npu::graphdef_driver {

// A constant goes when every consumer's value is known at compile time and kept by the
// consumer itself.
void remove_unused_constants(Compile& c) {
    OpSet gone;
    for (const Op& constant : const_operators(c.op_list())) {
        bool needed = false;
        for (const Op& consumer : op::output_ops(constant)) {
            const RefKind kind = op::ref_kind(consumer);
            if (!op::content_prepared(consumer) || !(kind == RefKind::NoRef || kind == RefKind::OptiValueRef)) {
                needed = true;
                break;
            }
        }
        if (!needed) gone.add(constant);
    }
    c.remove_ops(gone);
}

// Every operator depends on its inputs; an alias is folded into the operator whose
// tensor it names.
void build_dependencies(Compile& c) {
    Dependencies dependencies = c.dependencies();
    const OpList ops = c.op_list();
    for (const Op& o : ops)
        for (const Op& input : op::input_ops(o)) dependencies.add(o, input);
    References references = c.references();
    for (const Op& o : ops)
        if (!op::owns_tensor(o)) dependencies.merge(references.target(o), o);
}

// What no operator reads goes, unless it is an output or an alias.
void remove_unneeded_operators(Compile& c) {
    Dependencies dependencies = c.dependencies();
    OpSet gone;
    for (const Op& o : c.op_list()) {
        const std::string role = op::io_type(o);
        if (role != "separate_out" && role != "out" && op::owns_tensor(o) && dependencies.reader_count(o) == 0)
            gone.add(o);
    }
    c.remove_ops(gone);
}

}  // namespace npu::graphdef_driver
