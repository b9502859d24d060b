// The settings one compile decides by: the lowering's settings, the weights' settings and
// the element sizes. The compile's driver fills a context once, at the compile's entry,
// and its compile graph hands it to every operator of the order; a hook reads it through
// `hook_context(op)`. A hook a host calls outside a compile gets a context read at that
// moment by the reader its module's host edge installed (bind_context.hpp), once at the
// hook's entry. Plain C++: nothing here reads a host setting.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ir/operator.hpp"
#include "lowering.hpp"
#include "checked_setting.hpp"

namespace npu::lower {

// What the settings give one weight: the share of its smallest values pruning sets to 0
// (in percent; `prunes` false when nothing can be), and the range its compression clips
// to (none: the values' own), refused only where compression reads it.
struct WeightPolicy {
    double prune_share = 0.0;
    bool prunes = false;
    Checked<std::optional<std::array<double, 2>>> range;
};

// The weight names a compile's look-ups of the weights' settings asked about, in the order
// first asked: the weights the compile has, by the names its settings may give them (a
// constant's, or one a rewrite made). The context's one log, written as the weights are
// laid out and read once they are.
class WeightNames {
public:
    void see(const std::string& name) {
        if (known_.insert(name).second) order_.push_back(name);
    }
    bool saw(const std::string& name) const { return known_.count(name) != 0; }
    const std::vector<std::string>& seen() const { return order_; }

private:
    std::unordered_set<std::string> known_;
    std::vector<std::string> order_;
};

// A setting's weight names, as the compile reads it: each must be a weight of the compile.
struct NamedWeights {
    std::string setting;
    std::vector<std::string> names;
};

// The weights' settings.
struct WeightSettings {
    // The compression switches and the names they exclude: COMPRESS_ENABLE for matrix
    // multiplies, CONV2D_COMPRESS_ENABLE with EXCLUDE_CONV2D_COMPRESS_OPS for convolutions,
    // EXCLUDE_COMPRESS_OPS for both.
    Checked<bool> compress_matmul, compress_conv2d;
    Checked<std::vector<std::string>> excluded, conv2d_excluded;
    // What compression reads: MAC_UNIT, COMPRESS_MAX_WEIGHT_NUMS, PRINT_WEIGHTS.
    Checked<int64_t> mac_unit, compress_limit;
    Checked<bool> print_weights;
    // SAVE_HIST: a weight's values are drawn before their layout, by `draw` (name, values).
    Checked<bool> save_hist;
    std::function<void(const std::string&, const float*, size_t)> draw;
    // A weight's entries of the per-weight tables (PRUNE_OPS_RATIO, WEIGHT_MIN_MAX), taken
    // when the context was filled; an entry the tables refuse fails here, naming the weight.
    std::function<WeightPolicy(const std::string&)> policy;
    // The settings of weight names this compile reads (PRUNE_OPS_RATIO's and WEIGHT_MIN_MAX's
    // names, the exclusions), and the names the look-ups below saw.
    std::vector<NamedWeights> named;
    std::shared_ptr<WeightNames> looked_up = std::make_shared<WeightNames>();

    // Whether the family whose switch is `conv2d` (else the matrix multiply's) compresses
    // the weight `name`: its switch is on and no exclusion names it.
    bool compresses(bool conv2d, const std::string& name) const;
    WeightPolicy policy_of(const std::string& name) const {
        looked_up->see(name);
        return policy ? policy(name) : WeightPolicy{};
    }
};

// The sizes elements are planned in (FLOAT_SIZE) and float32 outputs are sized in (FLOAT32_SIZE).
struct ElementSizes {
    Checked<int64_t> float_size = int64_t{2};
    Checked<int64_t> float32_size = int64_t{4};
};

struct CompileContext : ir::GraphContext {
    Checked<Settings> lowering;
    WeightSettings weights;
    ElementSizes sizes;
};

// How a module reads a context from its host's settings, for a hook called outside a
// compile (installed once by the module's host edge; none: the defaults above).
using ContextReader = std::function<std::shared_ptr<const CompileContext>()>;
void install_context_reader(ContextReader reader);

// The context a hook of `op` runs with: its compile's, or one read now when `op` is in no
// compile. A hook takes it once at its entry and passes it down.
std::shared_ptr<const CompileContext> hook_context(const ir::Operator& op);

// The lowering's settings of `op`'s hook (one read of the context).
inline Settings hook_settings(const ir::Operator& op) { return hook_context(op)->lowering.get(); }

// The bytes of a tensor of `shape` of `op`'s, held in the compile's element size (FLOAT_SIZE).
inline int64_t tensor_bytes(const ir::Operator& op, const ir::Shape& shape) {
    return checked_mul(count_at_least_one(shape), hook_context(op)->sizes.float_size.get());
}

}  // namespace npu::lower
