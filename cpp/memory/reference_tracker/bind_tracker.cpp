#include "bind_tracker.hpp"

namespace npu::reference {

namespace {

py::object host_or_none(const ir::Operator* op) { return op ? host_of(*op) : py::none(); }

[[noreturn]] void missing_key(py::handle op) {
    PyErr_SetObject(PyExc_KeyError, op.ptr());
    throw py::error_already_set();
}

}  // namespace

// ---- the tracker -------------------------------------------------------------------------

py::object Tracker::get_target_op(py::object, py::object op) {
    return host_or_none(graph_.get().alias_root(ir_operator(op)));
}

py::object Tracker::get_target_addr_op(py::object, py::object op) {
    return host_or_none(graph_.get().value_target(ir_operator(op)));
}

void Tracker::replace_op(py::object, py::object dst_op, py::object src_op) {
    graph_.get().replace_alias(ir_operator(dst_op), ir_operator(src_op));
}

void Tracker::add_op(py::object op, py::object input_op) {
    graph_.get().add_alias(ir_operator(op), ir_operator(input_op));
}

py::object Tracker::get_prev_target_op(py::object op) {
    return host_or_none(graph_.get().alias_nearest(ir_operator(op)));
}

py::object Tracker::get_target_shape_op(py::object op) {
    return host_or_none(graph_.get().shape_target(ir_operator(op)));
}

py::list Tracker::get_ref_ops(py::object op) { return host_list_of(graph_.get().aliases_through(ir_operator(op))); }

int64_t Tracker::get_value_mode_ref_num(py::object target_op) {
    return graph_.get().value_alias_count(ir_operator(target_op));
}

// ---- the chains as the host's `ref_ops` ----------------------------------------------------

std::shared_ptr<ReferenceChain> Tracker::view_of(py::object self, const std::shared_ptr<ir::AliasChain>& chain) {
    std::weak_ptr<ReferenceChain>& slot = views_[chain.get()];
    if (std::shared_ptr<ReferenceChain> kept = slot.lock()) return kept;
    auto view = std::make_shared<ReferenceChain>(std::move(self), ChainSlot{chain, &graph_.get()});
    slot = view;
    if (views_.size() > 2 * views_kept_ + 16) {  // sweep the views the host let go
        for (auto it = views_.begin(); it != views_.end();)
            it = it->second.expired() ? views_.erase(it) : std::next(it);
        views_kept_ = views_.size();
    }
    return view;
}

py::object Tracker::chain_view(py::object self, py::handle op) {
    const ir::Operator* key = ir_operator_of(op);
    std::shared_ptr<ir::AliasChain> chain = key ? graph_.get().shared_chain(*key) : nullptr;
    if (!chain) missing_key(op);
    return py::cast(view_of(std::move(self), chain));
}

void Tracker::set_chain(py::handle op, py::handle chain) {
    graph_.get().set_alias_chain(ir_operator(op), operators_in(chain));
}

bool Tracker::has_chain(py::handle op) const {
    const ir::Operator* key = ir_operator_of(op);
    return key && graph_.get().is_alias(*key);
}

py::list Tracker::keys() const { return host_list_of(graph_.get().aliases()); }

void bind_reference_chains(py::module_& m) {
    bind_operator_list_view<ReferenceChain, std::shared_ptr<ReferenceChain>>(
        m, "ReferenceChain", "The live reference chain of one operator, nearest first: the tracker's own.");

    py::class_<ReferenceChains> cls(m, "ReferenceChains",
                                    "The tracker's reference chains keyed by operator, in registration order (live).");
    cls.def("__len__", [](const ReferenceChains& c) { return c.owner().graph().chain_map().size(); });
    cls.def("__bool__", [](const ReferenceChains& c) { return c.owner().graph().chain_map().size() != 0; });
    cls.def("__contains__", [](const ReferenceChains& c, py::handle op) { return c.owner().has_chain(op); }, py::arg("op"));
    cls.def("__getitem__", [](const ReferenceChains& c, py::handle op) { return c.owner().chain_view(c.tracker, op); },
            py::arg("op"));
    cls.def("__setitem__", [](const ReferenceChains& c, py::handle op, py::handle chain) { c.owner().set_chain(op, chain); },
            py::arg("op"), py::arg("chain"));
    cls.def("get", [](const ReferenceChains& c, py::handle op, py::object fallback) {
        return c.owner().has_chain(op) ? c.owner().chain_view(c.tracker, op) : fallback;
    }, py::arg("op"), py::arg("default") = py::none());
    cls.def("__iter__", [](const ReferenceChains& c) { return py::iter(c.owner().keys()); });
    cls.def("keys", [](const ReferenceChains& c) { return c.owner().keys(); });
    cls.def("values", [](const ReferenceChains& c) {
        py::list out;
        for (py::handle op : c.owner().keys()) out.append(c.owner().chain_view(c.tracker, op));
        return out;
    });
    cls.def("items", [](const ReferenceChains& c) {
        py::list out;
        for (py::handle op : c.owner().keys()) out.append(py::make_tuple(op, c.owner().chain_view(c.tracker, op)));
        return out;
    });
    cls.def("__repr__", [](const ReferenceChains& c) {
        py::dict copy;
        for (py::handle op : c.owner().keys()) copy[op] = c.owner().chain_view(c.tracker, op).attr("copy")();
        return repr_of(copy);
    });
}

}  // namespace npu::reference
