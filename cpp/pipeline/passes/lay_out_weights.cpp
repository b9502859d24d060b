#include <algorithm>
#include <unordered_map>

#include "passes.hpp"

namespace npu::passes {
namespace {

// The place in the order of each operator's last reader; an operator that something
// outside the order reads is left out (its values stay until the compile ends).
std::unordered_map<ir::Operator*, size_t> last_readers(const std::vector<ir::Operator*>& order) {
    std::unordered_map<const ir::Operator*, size_t> at;
    for (size_t i = 0; i < order.size(); ++i) at.emplace(order[i], i);
    std::unordered_map<ir::Operator*, size_t> last;
    for (ir::Operator* op : order)
        for (ir::Operator* input : op->input_operators()) {
            if (last.count(input)) continue;
            size_t latest = 0;
            bool inside = true;
            for (ir::Operator* reader : input->output_operators()) {
                auto it = at.find(reader);
                if (it == at.end()) inside = false;
                else latest = std::max(latest, it->second);
            }
            if (inside) last.emplace(input, latest);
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
        for (auto& entry : last) entry.first->codes_only_layout = true;
    for (size_t i = 0; i < order.size(); ++i) {
        ir::Operator* op = order[i];
        at_operator(*op, note, [&] { op->update_weights(); });
        op->drop_request_values();
        for (ir::Operator* input : op->input_operators()) {
            auto it = last.find(input);
            if (it == last.end() || it->second != i) continue;
            last.erase(it);  // an input read twice is let go once
            input->drop_layout_values(laid_too);
        }
    }
}

}  // namespace npu::passes
