#include <algorithm>
#include <optional>

#include "passes.hpp"

namespace npu::passes {
namespace {

// The latest place in the order at which each operator's value is read: by its readers,
// and through a reader that is a view of it (its value the operator's, or a part of the
// operator's block at an offset) by that view's readers too, so that a weight read directly and through a reshape keeps the values a
// later reader's own copy is laid out from; none when something outside the order reads
// it. Each operator's answer is found once and kept, a view's for the operators it views:
// walked anew from every operator, a chain of n views (reshapes of identities of reshapes)
// cost n^2 reader lists.
class LatestReads {
public:
    explicit LatestReads(const std::vector<ir::Operator*>& order) {
        at_.reserve(order.size());
        for (size_t i = 0; i < order.size(); ++i) at_.insert(order[i], i);
        known_.reserve(order.size());
        // A view's readers come after it in the order: from the end, each view an operator
        // reaches is known before the operator asks for it, so no chain is walked deep.
        for (size_t i = order.size(); i-- > 0;) of(*order[i]);
    }

    std::optional<size_t> of(ir::Operator& op) {
        if (const std::optional<size_t>* answer = known_.find(&op)) return *answer;
        known_.insert(&op, std::nullopt);  // a view that led back here would read outside
        std::optional<size_t> latest = 0;
        for (ir::Operator* reader : op.output_operators()) {
            const size_t* place = at_.find(reader);
            if (!place) {
                latest.reset();
                break;
            }
            latest = std::max(*latest, *place);
            // A view at an offset holds values of its own, but its readers read the block it
            // lies in, and a copy of theirs is laid out from the values kept of that block.
            if (reader->alias_target() != &op) continue;
            const std::optional<size_t> through = of(*reader);
            if (!through) {
                latest.reset();
                break;
            }
            latest = std::max(*latest, *through);
        }
        known_.assign(&op, latest);
        return latest;
    }

private:
    PointerMap<const ir::Operator, size_t> at_;
    PointerMap<const ir::Operator, std::optional<size_t>> known_;
};

// The place in the order of each operator's last reader; an operator that something
// outside the order reads is left out (its values stay until the compile ends).
PointerMap<ir::Operator, size_t> last_readers(const std::vector<ir::Operator*>& order) {
    LatestReads reads(order);
    PointerMap<ir::Operator, size_t> last;
    for (ir::Operator* op : order)
        for (ir::Operator* input : op->input_operators()) {
            if (last.contains(input)) continue;
            if (const std::optional<size_t> latest = reads.of(*input)) last.insert(input, *latest);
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
