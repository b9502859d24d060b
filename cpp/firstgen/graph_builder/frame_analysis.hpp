// The loop frames of a graph's node records, analysed once for a compile: each Exit's frame
// and the order the graph builder takes the nodes in (and the nodes as the analysis read
// them, for the builder's layout of conditionals). The compile's check makes the
// analysis, refusing malformed frames, and hands it to the builder, which then reads the
// nodes' links no second time; a builder given none (a host caller's) makes its own,
// refusing nothing. Plain C++.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "ir/graph_records.hpp"
#include "loop_frames.hpp"

namespace npu::firstgen {

// Whether any node takes part in a loop (an Enter, Exit, Merge, Switch, NextIteration or
// LoopCond): a graph without one has no frames to find or refuse, and keeps its order.
bool has_loop_nodes(const std::vector<graphdef::NodeRecord>& nodes);

// The frame analysis's view of the nodes: names, types, inputs, and an Enter's
// `frame_name` read in its bytes.
std::vector<FlowNode> flow_nodes(const std::vector<graphdef::NodeRecord>& nodes);

struct FrameAnalysis {
    size_t nodes = 0;                                          // how many nodes it read
    std::vector<FlowNode> flow;                                // the nodes as it read them; none without loops
    std::unordered_map<std::string, std::string> exit_frames;  // the Exits' frames, by name
    std::vector<size_t> order;                                 // the working order, as indices
};

// The compile's check: refuses, in one "[ERROR] " line naming the node, a loop node in no
// well-formed frame (loop_frames.hpp) and, where `outputs` is given, a model output inside
// a frame or a conditional's branch and a value of a branch read outside it
// (branch_values.hpp); the analysis of a graph that passes.
std::shared_ptr<const FrameAnalysis> checked_frames(const std::vector<graphdef::NodeRecord>& nodes,
                                                    const std::vector<std::string>* outputs);

// The analysis the builder of `nodes` works by: `checked`, the check's of the same nodes,
// where it is given ("[BUG] " when it read another count of nodes); else one of its own,
// which refuses nothing (an Exit its links do not resolve binds by its name).
std::shared_ptr<const FrameAnalysis> builder_frames(const std::vector<graphdef::NodeRecord>& nodes,
                                                    std::shared_ptr<const FrameAnalysis> checked);

}  // namespace npu::firstgen
