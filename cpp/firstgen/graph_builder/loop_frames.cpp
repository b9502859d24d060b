#include "loop_frames.hpp"

#include <optional>

#include "common/errors.hpp"
#include "common/quoted_text.hpp"
#include "frame_links.hpp"

namespace npu::firstgen {
namespace {

using frame_links::FrameMap;
using frame_links::Frames;
using frame_links::producer;

}  // namespace

std::unordered_map<std::string, std::string> exit_frames(const std::vector<FlowNode>& nodes) {
    const Frames frames(nodes);
    std::unordered_map<std::string, std::string> exits;
    for (const FlowNode& n : nodes) {
        if (n.op != "Exit") continue;
        try {
            exits[n.name] = frames.exit_frame(n);
        } catch (const Error&) {
            // the name's frame, or the constructor's refusal
        }
    }
    return exits;
}

namespace {

// A frame's name as a message shows it: a frame name is any bytes a graph gives an Enter.
std::string frame_shown(const FrameMap& map, size_t f) { return escaped(map.name(f), '\''); }

std::string frame_text(const FrameMap& map, size_t f) {
    return f == FrameMap::TOP ? "the top level" : "frame " + frame_shown(map, f);
}

// Refuses, in one "[ERROR] " line naming the node, loop nodes whose links put them in frames
// that do not meet as TensorFlow's executor requires: a NextIteration whose input lies
// outside the frame of the Merge it feeds; a Switch on the LoopCond of one frame over data
// of another (where that other frame has no LoopCond of its own, the Enter that brings the
// data in is named: it enters a frame other than its loop's); a Merge of values of two
// frames.
void check_frame_links(const std::vector<FlowNode>& nodes) {
    const size_t n = nodes.size();
    std::unordered_map<std::string, size_t> index;
    for (size_t i = 0; i < n; ++i) index.emplace(nodes[i].name, i);
    const FrameMap map(nodes, index);
    std::vector<std::vector<size_t>> data(n), merges_reading(n);
    for (size_t i = 0; i < n; ++i)
        for (const std::optional<InputRef>& ref : nodes[i].inputs.refs()) {
            auto it = ref ? index.find(ref->node) : index.end();
            if (it == index.end() || ref->control) continue;
            data[i].push_back(it->second);
            if (nodes[i].op == "Merge") merges_reading[it->second].push_back(i);
        }
    std::vector<bool> conditioned(map.count(), false);  // frames with a LoopCond of their own
    for (size_t i = 0; i < n; ++i)
        if (nodes[i].op == "LoopCond") conditioned[map.frame(i)] = true;
    auto refuse = [&](size_t i, const std::string& what) {
        fail("[ERROR] " + nodes[i].name + " " + nodes[i].op + " " + what);
    };
    for (size_t i = 0; i < n; ++i) {
        const std::string& op = nodes[i].op;
        if (op == "NextIteration" && !data[i].empty() && !map.floats(data[i][0])) {
            const size_t in = data[i][0];
            for (size_t merge : merges_reading[i])
                if (map.output_frame(in) != map.frame(merge))
                    refuse(i, "reads " + nodes[in].name + ", which lies outside its loop's " +
                                  frame_text(map, map.frame(merge)) + " (in " + frame_text(map, map.output_frame(in)) +
                                  ")");
        } else if (op == "Switch" && data[i].size() == 2 && nodes[data[i][1]].op == "LoopCond") {
            const size_t value = data[i][0], condition = data[i][1];
            const size_t ours = map.output_frame(value), theirs = map.frame(condition);
            if (theirs == FrameMap::TOP || ours == theirs || map.floats(value)) continue;
            const std::string of = " of " + frame_text(map, theirs);
            if (!conditioned[ours] && nodes[value].op == "Merge")
                for (size_t enter : data[value])
                    if (nodes[enter].op == "Enter" && map.output_frame(enter) == ours)
                        refuse(enter, "enters " + frame_text(map, ours) + ", but the Merge " + nodes[value].name +
                                          " that reads it is switched on the LoopCond " + nodes[condition].name + of);
            refuse(i, "switches on the LoopCond " + nodes[condition].name + of + ", but its data " +
                          nodes[value].name + " lies in " + frame_text(map, ours));
        } else if (op == "Merge") {
            std::optional<size_t> first;
            for (size_t in : data[i]) {
                if (nodes[in].op == "NextIteration" || map.floats(in)) continue;
                if (!first) first = in;
                else if (map.output_frame(in) != map.output_frame(*first))
                    refuse(i, "reads " + nodes[*first].name + " of " + frame_text(map, map.output_frame(*first)) +
                                  " and " + nodes[in].name + " of " + frame_text(map, map.output_frame(in)) +
                                  ": a Merge joins values of one frame");
            }
        }
    }
    // every Enter of a frame that brings a value of the graph's (no constant's) comes from
    // one frame, the frame's parent
    for (size_t f = 1; f < map.count(); ++f) {
        std::optional<size_t> first;
        for (size_t enter : map.enters(f)) {
            if (map.floats(enter)) continue;
            if (!first) first = enter;
            else if (map.frame(enter) != map.frame(*first)) {
                const size_t outer = map.parent(f) == map.frame(enter) ? *first : enter;
                const size_t inner = outer == enter ? *first : enter;
                refuse(outer, "enters frame " + frame_shown(map, f) + " from " + frame_text(map, map.frame(outer)) + ", but " +
                                  nodes[inner].name + " enters it from " + frame_text(map, map.frame(inner)) +
                                  ": a frame has one parent");
            }
        }
    }

}

}  // namespace

void check_outputs(const std::vector<FlowNode>& nodes, const std::vector<std::string>& outputs) {
    std::unordered_map<std::string, size_t> index;
    for (size_t i = 0; i < nodes.size(); ++i) index.emplace(nodes[i].name, i);
    std::optional<FrameMap> map;
    for (const std::string& output : outputs) {
        auto it = index.find(producer(output));
        if (it == index.end()) continue;
        if (!map) map.emplace(nodes, index);
        const size_t i = it->second, f = map->output_frame(i);
        if (f == FrameMap::TOP || map->floats(i)) continue;
        fail("[ERROR] " + nodes[i].name + " " + nodes[i].op + " lies inside the loop frame " + frame_shown(*map, f) +
             ": a model output is read outside every loop, behind the loop's Exit");
    }
}

std::unordered_map<std::string, std::string> loop_frames(const std::vector<FlowNode>& nodes) {
    const Frames frames(nodes);
    std::unordered_map<std::string, std::string> exits;
    for (const FlowNode& n : nodes) {
        if (n.op == "Exit") exits[n.name] = frames.exit_frame(n);
        else if (n.op == "NextIteration") frames.check_next_iteration(n);
        else if (n.op == "Merge") frames.loop_merge_frame(n);
        else if (n.op == "Switch") frames.loop_switch_frame(n);
    }
    check_frame_links(nodes);
    return exits;
}

}  // namespace npu::firstgen
