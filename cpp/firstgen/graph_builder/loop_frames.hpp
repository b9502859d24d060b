// The loop frames of a frozen graph's control-flow nodes, read from its links. A frame
// is entered by its Enter nodes (their `frame_name` names it; an Enter without one takes
// its name up to the last "/"). A loop's Merge reads an Enter and a NextIteration, its
// Switch reads that Merge and the loop's LoopCond, and its Exit reads port 0 of that
// Switch: an Exit's frame is its Merge's Enter's. Plain C++.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "firstgen/ops/frame_table.hpp"

namespace npu::firstgen {

// A node as the frame analysis reads it: its data and control inputs as the graph writes
// them, and an Enter's `frame_name` (empty without one).
struct FlowNode {
    std::string name, op;
    std::vector<std::string> inputs;
    std::string frame_name;
};

// The frame of every Exit of `nodes`, by the Exit's name. Refuses, in one "[ERROR] " line
// naming the node, an Exit, NextIteration, Merge or Switch that belongs to no well-formed
// loop frame: an Exit not behind a loop's Switch, a NextIteration read by anything but a
// loop's Merge, a Merge reading a NextIteration but no Enter or Enters of two frames, a
// Switch on a LoopCond whose data is no loop's Merge; then the frames the links put loop
// nodes in, as TensorFlow's executor checks them: a NextIteration whose input lies outside
// its loop's frame, a Switch on another frame's LoopCond (or the Enter that brought its
// data into a frame without a LoopCond), a Merge of values of two frames.
std::unordered_map<std::string, std::string> loop_frames(const std::vector<FlowNode>& nodes);

// The frame of every Exit of `nodes` that the links resolve, refusing nothing: the graph
// builder binds those, any other Exit by its name.
std::unordered_map<std::string, std::string> exit_frames(const std::vector<FlowNode>& nodes);

// The order in which the graph builder takes `nodes` (indices): the graph's own, but with
// every loop frame laid out as a loop runs, its Merges together where its first Merge
// stands, its NextIterations together where its last one stands and its Exits behind
// them, every node after the nodes it reads (a NextIteration's link into its Merge is the
// loop's way back, no order). A loop nested in another (its parent: the innermost frame
// one of its Enters reads from) stands as one block in its parent's body, laid out the
// same way inside. Control flow as tf.compat.v1 writes it is laid out so already and keeps
// its order; a loop frozen from a tf.function, its variables one after the other, runs its
// whole body before the loop goes round.
std::vector<size_t> loop_order(const std::vector<FlowNode>& nodes);

}  // namespace npu::firstgen
