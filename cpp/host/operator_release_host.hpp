// A compile's operator graph let go by reference counts once nothing outside it holds any of
// its operators. Each link between two operators holds its target's host object, so the
// graph is made of cycles: left to the host's cycle collector, a compile's operators (and
// every value they hold) stay until a full collection, which in a process that compiles
// again comes during the next compile and makes it work in a heap the size of both.
#pragma once

#include <Python.h>

#include <vector>

#include "common/pointer_map.hpp"
#include "ir/operator.hpp"

namespace npu::host {

class OperatorRelease {
public:
    // Holds a reference to every operator with a host object that `roots` reach through
    // their links (inputs, outputs, alias target, the links a family holds of its own).
    explicit OperatorRelease(const std::vector<ir::Operator*>& roots) {
        std::vector<ir::Operator*> pending;
        auto reach = [&](ir::Operator* op) {
            if (op && op->host_object() && held_.insert(op, 0).second) pending.push_back(op);
        };
        for (ir::Operator* op : roots) reach(op);
        while (!pending.empty()) {
            ir::Operator* op = pending.back();
            pending.pop_back();
            Py_INCREF(host(*op));
            order_.push_back(op);
            for_each_link(*op, [&](ir::Operator* linked) { reach(linked); });
        }
    }
    OperatorRelease(const OperatorRelease&) = delete;
    OperatorRelease& operator=(const OperatorRelease&) = delete;

    // Once the owner has let go of its own references: when every reference to each
    // operator is this holder's or a link of another operator held here, no one else can
    // reach the graph, so every link is cleared and the operators go as this holder lets
    // them go. Otherwise (the host keeps an operator, a value or a parcel that reaches one)
    // the graph stays whole, for the cycle collector.
    ~OperatorRelease() {
        if (unheld()) {
            for (ir::Operator* op : order_) {
                op->drop_held_links();
                op->clear_alias_target();
                op->input_links().clear();
                op->output_links().clear();
            }
        }
        for (ir::Operator* op : order_) Py_DECREF(host(*op));
    }

private:
    static PyObject* host(const ir::Operator& op) { return static_cast<PyObject*>(op.host_object()); }

    template <class F>
    static void for_each_link(ir::Operator& op, F&& f) {
        for (const ir::OpRef& link : op.input_links()) f(link.get());
        for (const ir::OpRef& link : op.output_links()) f(link.get());
        f(op.alias_target());
        op.visit_held_links([&](ir::OpRef& held) { f(held.get()); });
    }

    bool unheld() {
        for (ir::Operator* op : order_)
            for_each_link(*op, [&](ir::Operator* linked) {
                if (size_t* links = linked ? held_.find(linked) : nullptr) ++*links;
            });
        for (ir::Operator* op : order_)
            if (Py_REFCNT(host(*op)) != static_cast<Py_ssize_t>(*held_.find(op)) + 1) return false;
        return true;
    }

    PointerMap<ir::Operator, size_t> held_;  // each operator -> the links to it
    std::vector<ir::Operator*> order_;                 // in the order they were reached
};

}  // namespace npu::host
