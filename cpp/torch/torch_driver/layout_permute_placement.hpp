// Where the layout permutes of a PyTorch compile go: a permute the data formats ask for
// between a producer and the consumers that read it in the other layout is routed between
// them (the consumers read the permute, the producer's other readers keep reading it), and
// placed in the operator list behind the last operator whose axes its shape step reads.
// Plain C++ over the IR's links; an operator's layout tags are read through `LayoutTagsOf`.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/pointer_map.hpp"
#include "ir/operator.hpp"

namespace npu::torch_driver {

// The layout tags of an operator: its data format ("NS", "SAME") and layout type
// ("SpecForbidden" for a layout permute, "LayoutIndependent" for an element-wise one).
struct LayoutTags {
    std::string data_format, layout_type;
};
using LayoutTagsOf = std::function<LayoutTags(const ir::Operator&)>;

// The transposes of a layout permute between the NCHW layout and the channels-last one carry
// a 4-D tensor's channels and its map (height x width) as their rows and columns: refuses
// `nchw` when either is past what one transpose command holds, in words that name no node
// (its node and kind are put before them). `read` tells whether the node named reads the
// tensor (a model input's first reader) or gives it.
void check_permute_extents(const std::vector<int64_t>& nchw, bool read);

// A Permute the driver inserted for a layout.
bool is_layout_permute(const ir::Operator& op, const LayoutTagsOf& tags);

// The operators whose shape step must have run before a layout permute's behind `producer`
// read first by `first_consumer` (none: no consumer asked for it): its producer and, when
// its axis list is the inverse of a sibling's layout (a producer held in the model's order
// read by an element-wise consumer), every input of its first consumer that is no layout
// permute. A constant comes before every operator that computes, so a constant's permute
// placed behind it alone would read its sibling before the sibling has its layout.
std::vector<const ir::Operator*> axes_read_from(const ir::Operator& producer, const ir::Operator* first_consumer,
                                                const LayoutTagsOf& tags);

// Routes `permute` between `producer` and `consumers` (in list order): the permute reads
// the producer, each consumer reads the permute where it read the producer, the producer's
// readers are its other readers then the permute, and the permute's are the consumers.
void route_through(ir::Operator& producer, ir::Operator& permute, const std::vector<ir::Operator*>& consumers);

// The operator list with its layout permutes placed: each permute behind the last of the
// listed operators it reads the axes of (the first operator when it reads none of them),
// the permutes placed behind one operator following it latest first.
class PermutePlacement {
public:
    explicit PermutePlacement(std::vector<ir::Operator*> ops);
    void place(ir::Operator& permute, const std::vector<const ir::Operator*>& read);
    std::vector<ir::Operator*> order() const;

private:
    std::vector<ir::Operator*> ops_;
    PointerMap<const ir::Operator, size_t> index_;
    std::vector<std::vector<ir::Operator*>> behind_;
};

}  // namespace npu::torch_driver
