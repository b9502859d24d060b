// The model constants of a PyTorch compile as the operators read them, at the host's edge:
// one `Const` per parameter or tensor constant, each laid out as its readers read it (a
// `Const` of its own for a reader of another layout), the computed weights of products as
// constants of their own, and one constant per parameter where its reads agree. The
// decisions are constant_layouts.hpp and parameter_constants.hpp.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "bind_torch_nodes.hpp"

namespace npu::torch_driver {

class ConstantLayouts {
public:
    // The constants of the model's parameters and tensor constants (`param_vars`), made now.
    ConstantLayouts(const Compile& c, py::dict param_vars);
    ~ConstantLayouts();

    // The `Const` operators of the model's parameters and tensor constants, in record order.
    py::list constants() const { return constants_; }

    // After a node converted to `op` (none: refused): the layout `op` reads each constant
    // in is noted and the record put back as inference gave it, for the next converter;
    // the constants made for `op` alone are appended to `ops`, in front of it.
    void after(py::handle op, py::list& ops);

    // After the walk: each constant takes the layout its readers agree on (readers of
    // another read constants of their own, placed in front of them), then the constants of
    // one parameter left alike become one. Returns the operator list.
    py::list settle(py::list ops);

private:
    class Rewrites;
    class FoldedWeights;
    struct Computed;

    void give_broadcast_constants(py::handle op, py::list& ops);

    const Compile& c_;
    py::dict param_vars_;
    py::list constants_;
    std::unique_ptr<std::map<std::string, Computed>> computed_;
    std::unique_ptr<Rewrites> rewrites_;
    std::unique_ptr<FoldedWeights> folded_;
};

}  // namespace npu::torch_driver
