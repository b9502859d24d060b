// The loop frames of a frozen graph's control-flow nodes, read from its links. A frame
// is entered by its Enter nodes (their `frame_name` names it; an Enter without one takes
// its name up to the last "/"). A loop's Merge reads an Enter and a NextIteration, its
// Switch reads that Merge and the loop's LoopCond, and its Exit reads port 0 of that
// Switch: an Exit's frame is its Merge's Enter's. Plain C++.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "common/node_inputs.hpp"
#include "firstgen/ops/frame_table.hpp"

namespace npu::firstgen {

// A node as the frame analysis reads it: its data and control inputs as the graph writes
// them and as TensorFlow reads them, and an Enter's `frame_name` (empty without one).
struct FlowNode {
    std::string name, op;
    NodeInputs inputs;
    std::string frame_name;
};

// The frame of every Exit of `nodes`, by the Exit's name. Refuses, in one "[ERROR] " line
// naming the node, an Exit, NextIteration, Merge or Switch that belongs to no well-formed
// loop frame: an Exit not behind a loop's Switch, a NextIteration read by anything but a
// loop's Merge, a Merge reading a NextIteration but no Enter or Enters of two frames, a
// Switch on a LoopCond whose data is no loop's Merge; then the frames the links put loop
// nodes in, as TensorFlow's executor checks them: a NextIteration whose input lies outside
// its loop's frame, a Switch on another frame's LoopCond (or the Enter that brought its
// data into a frame without a LoopCond), a Merge of values of two frames, Enters of one frame
// that come from two frames (two frames of one name with different parents).
std::unordered_map<std::string, std::string> loop_frames(const std::vector<FlowNode>& nodes);

// Refuses, in one "[ERROR] " line naming the node and its frame, a model output (a node
// name of `outputs`) that lies inside a loop frame: a Merge, a NextIteration, a LoopCond or
// anything the body computes runs once a round, and only the loop's Exit leaves it.
void check_outputs(const std::vector<FlowNode>& nodes, const std::vector<std::string>& outputs);

// The frame of every Exit of `nodes` that the links resolve, refusing nothing: the graph
// builder binds those, any other Exit by its name.
std::unordered_map<std::string, std::string> exit_frames(const std::vector<FlowNode>& nodes);

}  // namespace npu::firstgen
