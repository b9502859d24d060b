#include <algorithm>

#include "passes.hpp"

namespace npu::passes {
namespace {

// The latest place in the order at which `input`'s value is read: by its readers, and
// through a reader that is a view of it (its value is the input's) by that view's readers
// too, so that a weight read directly and through a reshape keeps the values a later
// reader's own copy is laid out from. False when something outside the order reads it.
bool latest_read(ir::Operator& input, const PointerMap<const ir::Operator, size_t>& at, size_t& latest) {
    for (ir::Operator* reader : input.output_operators()) {
        const size_t* place = at.find(reader);
        if (!place) return false;
        latest = std::max(latest, *place);
        if (reader->alias_target() == &input && !reader->owns_value() && !latest_read(*reader, at, latest))
            return false;
    }
    return true;
}

// The place in the order of each operator's last reader; an operator that something
// outside the order reads is left out (its values stay until the compile ends).
PointerMap<ir::Operator, size_t> last_readers(const std::vector<ir::Operator*>& order) {
    PointerMap<const ir::Operator, size_t> at;
    at.reserve(order.size());
    for (size_t i = 0; i < order.size(); ++i) at.insert(order[i], i);
    PointerMap<ir::Operator, size_t> last;
    for (ir::Operator* op : order)
        for (ir::Operator* input : op->input_operators()) {
            if (last.contains(input)) continue;
            size_t latest = 0;
            if (latest_read(*input, at, latest)) last.insert(input, latest);
        }
    return last;
}

}  // namespace

void lay_out_weights(ir::CompileGraph& g, const Settings&, FailureNote* note, LayoutRelease release) {
    const std::vector<ir::Operator*> order = g.order();
    if (release == LayoutRelease::Nothing) {
        for (ir::Operator* op : order) at_operator(*op, note, [&] { op->update_weights(); });
        return;
    }
    auto last = last_readers(order);
    const bool laid_too = release == LayoutRelease::FloatValues;
    // What is let go once laid out need not be made: those weights' layouts write codes alone.
    if (laid_too)
        last.for_each([](ir::Operator* op, size_t) { op->codes_only_layout = true; });
    for (size_t i = 0; i < order.size(); ++i) {
        ir::Operator* op = order[i];
        at_operator(*op, note, [&] { op->update_weights(); });
        op->drop_request_values();
        for (ir::Operator* input : op->input_operators()) {
            const size_t* place = last.find(input);
            if (!place || *place != i) continue;
            last.erase(input);  // an input read twice is let go once
            input->drop_layout_values(laid_too);
        }
    }
}

}  // namespace npu::passes
