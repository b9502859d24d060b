// The model's interface, found where the model is loaded: the outputs (those the user
// names, else the nodes nothing reads) and the inputs they need (the Placeholders the
// outputs reach, and those the user names), in the order their nodes stand in the file,
// each with its shape (given, or the graph's own full shape), on the load's reachability
// (reached_nodes). Each refusal is one "[ERROR] " line naming the node and how the user
// named it. Plain C++.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rewrite_graph.hpp"

namespace npu::graphdef_rewrite {

// A shape the user gave for an input: its dimensions, or, for a value that is no list of
// integers, the text that shows it (`malformed`, not empty then).
struct GivenShape {
    std::vector<int64_t> dims;
    std::string malformed;
};

// What the user named: the inputs with their shapes (in the order given), the outputs
// (none: the nodes nothing reads), and how each was given, for the refusals ("--input",
// "INPUT_OPS in s.yaml").
struct InterfaceRequest {
    std::vector<std::pair<std::string, GivenShape>> inputs;
    std::vector<std::string> outputs;
    std::string input_source = "INPUT_OPS";
    std::string output_source = "OUTPUT_OPS";
    // Whether a name is written as it stands in the remedy "--input NAME=DIM,DIM,...";
    // one that is not is shown quoted and escaped. None: printable ASCII alone.
    std::function<bool(const std::string&)> printable;
};

// A Placeholder's declared shape, by the node's place: its dimensions (-1 for an open
// one), none for an unknown rank or no "shape" attribute; ignored for other nodes.
using DeclaredShapes = std::vector<std::optional<std::vector<int64_t>>>;

struct ModelInterface {
    // The inputs in the order their nodes stand in the file, each with its full shape.
    std::vector<std::pair<std::string, std::vector<int64_t>>> inputs;
    std::vector<std::string> outputs;  // in the order named, or the graph's sinks
    bool outputs_are_sinks = false;    // none was named: the outputs are the nodes nothing reads
};

// The nodes nothing reads (by data or control links), in graph order; NoOps, constants
// and Placeholders aside.
std::vector<std::string> graph_sinks(const Graph& graph);

// The interface of `graph` for `request`; refuses an output or input name of no node, an
// input without a full shape (given or declared), a given shape that is no list of
// integers, has a dimension below 1 or does not fit the declared one.
ModelInterface model_interface(const Graph& graph, const DeclaredShapes& declared, const InterfaceRequest& request);

}  // namespace npu::graphdef_rewrite
