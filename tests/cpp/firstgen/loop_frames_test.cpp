// The loop-frame analysis of the graph builder on hand-built graphs: the refusal of each
// malformed frame and of an output inside a loop, each Exit's frame, and the working order:
// a loop as tf.compat.v1 writes it keeps its order, and loops frozen the TensorFlow 2 way
// (chained, nested, with a conditional inside) are laid out as they run from any order.
#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "firstgen/graph_builder/branch_runs.hpp"
#include "firstgen/graph_builder/loop_frames.hpp"
#include "firstgen/graph_builder/working_order.hpp"
#include "test_support.hpp"

using namespace npu::firstgen;

namespace {

using Nodes = std::vector<FlowNode>;

FlowNode node(std::string name, std::string op, std::vector<std::string> inputs = {}, std::string frame = {}) {
    return FlowNode{std::move(name), std::move(op), std::move(inputs), std::move(frame)};
}

// A counting loop in `frame` (TensorFlow 2's naming: the Enters' frame_name names it): its
// value enters from `value`, its count from the constant `start` (which the load leaves
// without the control input that tied it to the frame), and `body(value)` appends the body's
// nodes, returning the value carried round. The loop's result is "<frame>/exit_v".
void counting_loop(Nodes& g, const std::string& frame, const std::string& value, const std::string& start,
                   const std::function<std::string(Nodes&, const std::string&)>& body) {
    const std::string p = frame + "/";
    g.push_back(node(p + "enter_i", "Enter", {start}, frame));
    g.push_back(node(p + "enter_v", "Enter", {value}, frame));
    g.push_back(node(p + "merge_i", "Merge", {p + "enter_i", p + "next_i"}));
    g.push_back(node(p + "merge_v", "Merge", {p + "enter_v", p + "next_v"}));
    g.push_back(node(p + "bound", "Const"));
    g.push_back(node(p + "less", "Less", {p + "merge_i", p + "bound"}));
    g.push_back(node(p + "cond", "LoopCond", {p + "less"}));
    g.push_back(node(p + "switch_i", "Switch", {p + "merge_i", p + "cond"}));
    g.push_back(node(p + "switch_v", "Switch", {p + "merge_v", p + "cond"}));
    g.push_back(node(p + "one", "Const"));
    g.push_back(node(p + "count", "AddV2", {p + "switch_i:1", p + "one"}));
    const std::string carried = body(g, p + "switch_v:1");
    g.push_back(node(p + "next_i", "NextIteration", {p + "count"}));
    g.push_back(node(p + "next_v", "NextIteration", {carried}));
    g.push_back(node(p + "exit_i", "Exit", {p + "switch_i"}));
    g.push_back(node(p + "exit_v", "Exit", {p + "switch_v"}));
}

std::string scaled(Nodes& g, const std::string& in, const std::string& name) {
    g.push_back(node(name + "/y", "Const"));
    g.push_back(node(name, "Mul", {in, name + "/y"}));
    return name;
}

// x, a loop of `frame` around `body`, and an output.
Nodes one_loop(const std::string& frame, const std::function<std::string(Nodes&, const std::string&)>& body) {
    Nodes g{node("x", "Placeholder"), node("zero", "Const")};
    counting_loop(g, frame, "x", "zero", body);
    g.push_back(node("out", "Identity", {frame + "/exit_v"}));
    return g;
}

std::string plain_body(Nodes& g, const std::string& in) { return scaled(g, in, in.substr(0, in.find('/')) + "/mul"); }

// Two loops one after the other, the second reading the first's result.
Nodes chained() {
    Nodes g{node("x", "Placeholder"), node("zero", "Const")};
    counting_loop(g, "a", "x", "zero", plain_body);
    counting_loop(g, "b", "a/exit_v", "zero", plain_body);
    g.push_back(node("out", "Identity", {"b/exit_v"}));
    return g;
}

// Loops `depth` deep, each inner one in its parent's body.
Nodes nest(int depth) {
    std::function<std::string(Nodes&, const std::string&)> level = [&](Nodes& g, const std::string& in) {
        const std::string frame = in.substr(0, in.rfind('/'));
        int levels = 1;
        for (size_t at = frame.find("/body/inner"); at != std::string::npos; at = frame.find("/body/inner", at + 1))
            ++levels;
        if (levels == depth) return scaled(g, in, frame + "/mul");
        const std::string inner = frame + "/body/inner";
        counting_loop(g, inner, in, "zero", level);
        return inner + "/exit_v";
    };
    return one_loop("outer", level);
}

// A loop whose body holds a conditional on the value it carries, each branch two steps
// (named as a frame's nodes would be, so that the check below holds each branch one block).
Nodes loop_with_cond() {
    return one_loop("lc", [](Nodes& g, const std::string& in) {
        g.push_back(node("lc/sum", "Sum", {in}));
        g.push_back(node("lc/limit", "Const"));
        g.push_back(node("lc/pred", "Less", {"lc/sum", "lc/limit"}));
        g.push_back(node("lc/switch", "Switch", {in, "lc/pred"}));
        g.push_back(node("lc/then/add", "AddV2", {scaled(g, "lc/switch:1", "lc/then/mul"), "lc/limit"}));
        g.push_back(node("lc/else/sub", "Sub", {scaled(g, "lc/switch", "lc/else/mul"), "lc/limit"}));
        g.push_back(node("lc/merge", "Merge", {"lc/else/sub", "lc/then/add"}));
        return std::string("lc/merge");
    });
}

// A conditional as tf.compat.v1 writes it, its true branch a loop, its false branch another
// conditional: the predicate's Switch and the Identities of its ports, which the branches'
// constants hang on by control inputs alone (each named in the branch it runs in, as the
// check below reads names), and a data Switch of x for each branch.
Nodes v1_cond_with_loop() {
    Nodes g{node("x", "Placeholder"), node("limit", "Const"), node("sum", "Sum", {"x"}),
            node("pred", "Less", {"sum", "limit"}), node("c/switch", "Switch", {"pred", "pred"}),
            node("c/then/switch_t", "Identity", {"c/switch:1"}), node("c/else/switch_f", "Identity", {"c/switch"}),
            node("c/pred_id", "Identity", {"pred"}), node("c/switch_xt", "Switch", {"x", "c/pred_id"}),
            node("c/then/zero", "Const", {"^c/then/switch_t"})};
    counting_loop(g, "c/then/loop", "c/switch_xt:1", "c/then/zero",
                  [](Nodes& body, const std::string& in) { return scaled(body, in, "c/then/loop/mul"); });
    // the false branch a conditional on a value it computes, written the same way
    g.push_back(node("c/switch_xf", "Switch", {"x", "c/pred_id"}));
    g.push_back(node("c/else/sum", "Sum", {"c/switch_xf"}));
    g.push_back(node("c/else/limit", "Const", {"^c/else/switch_f"}));
    g.push_back(node("c/else/pred", "Less", {"c/else/sum", "c/else/limit"}));
    const std::string in = "c/else/c/";
    g.push_back(node(in + "switch", "Switch", {"c/else/pred", "c/else/pred"}));
    g.push_back(node(in + "then/switch_t", "Identity", {in + "switch:1"}));
    g.push_back(node(in + "else/switch_f", "Identity", {in + "switch"}));
    g.push_back(node(in + "pred_id", "Identity", {"c/else/pred"}));
    for (const char* side : {"then", "else"}) {
        const std::string branch = in + side + "/";
        const bool then = side[0] == 't';
        g.push_back(node(in + "switch_x" + side[0], "Switch", {"c/switch_xf", in + "pred_id"}));
        g.push_back(node(branch + "y", "Const", {"^" + in + (then ? "then/switch_t" : "else/switch_f")}));
        g.push_back(node(branch + "mul", "Mul", {in + "switch_x" + side[0] + (then ? ":1" : ""), branch + "y"}));
    }
    g.push_back(node(in + "merge", "Merge", {in + "else/mul", in + "then/mul"}));
    g.push_back(node("c/merge", "Merge", {in + "merge", "c/then/loop/exit_v"}));
    g.push_back(node("out", "Identity", {"c/merge"}));
    return g;
}

using Branch = std::function<std::string(Nodes&, const std::string& port, const std::string& prefix)>;

// A conditional as TensorFlow 2's freeze writes it once the front end has dropped its
// Identities: a predicate on the sum of `in`, one Switch of `in` whose port 1 the true
// branch reads and port 0 the false one, and a Merge of the two branches' values. The
// branches' nodes are named under "<c>/then" and "<c>/else", the Switch under "<c>" (the
// check below holds each of those one block); the predicate and the Merge, which run
// outside the conditional, are named beside it. Returns the Merge.
std::string tf2_cond(Nodes& g, const std::string& c, const std::string& in, const Branch& then, const Branch& otherwise) {
    g.push_back(node(c + "_sum", "Sum", {in}));
    g.push_back(node(c + "_limit", "Const"));
    g.push_back(node(c + "_pred", "Less", {c + "_sum", c + "_limit"}));
    g.push_back(node(c + "/switch", "Switch", {in, c + "_pred"}));
    const std::string t = then(g, c + "/switch:1", c + "/then");
    const std::string e = otherwise(g, c + "/switch", c + "/else");
    g.push_back(node(c + "_join", "Merge", {t, e}));
    return c + "_join";
}

// A branch of two steps: its input scaled, then shifted.
std::string two_steps(Nodes& g, const std::string& in, const std::string& prefix) {
    g.push_back(node(prefix + "/b", "Const"));
    g.push_back(node(prefix + "/add", "AddV2", {scaled(g, in, prefix + "/mul"), prefix + "/b"}));
    return prefix + "/add";
}

// A branch that is a conditional of its own on the value it is given, its branches `then`
// and `otherwise`.
Branch cond_branch(Branch then, Branch otherwise) {
    return [then, otherwise](Nodes& g, const std::string& in, const std::string& prefix) {
        return tf2_cond(g, prefix + "/c", in, then, otherwise);
    };
}

// A branch that is a counting loop of its own around `body` (the loop's frame named under
// the branch).
Branch loop_branch(std::function<std::string(Nodes&, const std::string&)> body) {
    return [body](Nodes& g, const std::string& in, const std::string& prefix) {
        g.push_back(node(prefix + "/zero", "Const"));
        counting_loop(g, prefix + "/loop", in, prefix + "/zero", body);
        return prefix + "/loop/exit_v";
    };
}

// x, a conditional on it of `then` and `otherwise`, and an output that reads it and x.
Nodes conditional(const Branch& then, const Branch& otherwise) {
    Nodes g{node("x", "Placeholder")};
    const std::string joined = tf2_cond(g, "c", "x", then, otherwise);
    g.push_back(node("out", "AddN", {joined, "x"}));
    return g;
}

std::vector<std::string> names_in(const Nodes& g, const std::vector<size_t>& order) {
    std::vector<std::string> out;
    for (size_t k : order) out.push_back(g[k].name);
    return out;
}

// The frame a hand-built node's name puts it in: none at the top level.
std::string frame_of(const std::string& name) {
    const size_t at = name.rfind('/');
    return at == std::string::npos ? std::string() : name.substr(0, at);
}

// Whether `names` (an order of the hand-built graphs) is laid out as the loops run: every
// node after what it reads (a Merge's NextIteration aside), each frame's nodes (those of the
// frames nested in it among them) one block, in it the Enters, Merges, body, NextIterations
// and Exits one after the other, the NextIterations in the order of their Merges, and each
// branch of a conditional one block.
void check_laid_out(const Nodes& g, const std::vector<std::string>& names) {
    REQUIRE(names.size() == g.size());
    std::unordered_map<std::string, size_t> at;
    for (size_t k = 0; k < names.size(); ++k) at[names[k]] = k;
    std::unordered_map<std::string, std::string> op;
    for (const FlowNode& n : g) op[n.name] = n.op;
    for (const FlowNode& n : g)
        for (const std::string& input : n.inputs) {
            const std::string name = input[0] == '^' ? input.substr(1) : input;  // a control input
            const std::string from = name.substr(0, name.find(':'));
            if (n.op == "Merge" && from.find("/next_") != std::string::npos) continue;
            CHECK_MESSAGE(at.at(from) < at.at(n.name), from << " after its reader " << n.name);
        }
    std::unordered_map<std::string, std::pair<size_t, size_t>> span;  // frame: first and last place
    for (const FlowNode& n : g) {
        if (n.op == "Placeholder" || n.op == "Const" || n.name == "out") continue;  // constants run nowhere
        for (std::string f = frame_of(n.name); !f.empty(); f = f.find('/') == std::string::npos ? "" : frame_of(f)) {
            auto [it, fresh] = span.emplace(f, std::make_pair(at[n.name], at[n.name]));
            it->second.first = std::min(it->second.first, at[n.name]);
            it->second.second = std::max(it->second.second, at[n.name]);
        }
    }
    // a constant of another block inside one too: the branch a constant of none stands in
    // front of runs whichever is taken
    for (const auto& [f, s] : span)
        for (size_t k = s.first; k <= s.second; ++k)
            CHECK_MESSAGE(names[k].rfind(f + "/", 0) == 0, names[k] << " inside the block of " << f);
    const char* const layers[] = {"/enter_", "/merge_", "", "/next_", "/exit_"};
    for (const auto& [f, s] : span) {
        std::vector<size_t> layer_at;
        for (size_t k = s.first; k <= s.second; ++k) {
            if (frame_of(names[k]) != f || op[names[k]] == "Const") continue;
            size_t layer = 2;
            for (size_t l : {0, 1, 3, 4})
                if (names[k].find(layers[l]) != std::string::npos) layer = l;
            layer_at.push_back(layer);
        }
        CHECK_MESSAGE(std::is_sorted(layer_at.begin(), layer_at.end()), "the layers of " << f);
        if (at.count(f + "/next_i"))  // in the order of their Merges
            CHECK((at[f + "/next_i"] < at[f + "/next_v"]) == (at[f + "/merge_i"] < at[f + "/merge_v"]));
    }
}

// The branches of `names` (an order of `g`) as the graph builder places them: the nodes
// "out" needs, each Switch followed by its two ports, which its readers read ("S" and "S:0"
// port 0, "S:1" port 1).
bool branches_run(const Nodes& g, const std::vector<std::string>& names) {
    std::unordered_map<std::string, const FlowNode*> by_name;
    for (const FlowNode& n : g) by_name[n.name] = &n;
    std::unordered_map<std::string, bool> needed;
    for (std::vector<std::string> stack{"out"}; !stack.empty();) {
        const std::string name = stack.back();
        stack.pop_back();
        if (needed[name]) continue;
        needed[name] = true;
        for (const std::string& input : by_name.at(name)->inputs) {
            const std::string from = input[0] == '^' ? input.substr(1) : input;
            stack.push_back(from.substr(0, from.find(':')));
        }
    }
    std::vector<std::string> types, placed;
    for (const std::string& name : names) {
        if (!needed[name]) continue;
        placed.push_back(name);
        types.push_back(by_name.at(name)->op);
        if (types.back() != "Switch") continue;
        for (const char* port : {":0", ":1"}) {
            placed.push_back(name + port);
            types.push_back("Switch_1");
        }
    }
    std::unordered_map<std::string, size_t> at;
    for (size_t k = 0; k < placed.size(); ++k) at[placed[k]] = k;
    std::vector<std::vector<size_t>> inputs(placed.size());
    for (size_t k = 0; k < placed.size(); ++k) {
        if (types[k] == "Switch_1") {
            inputs[k] = {at.at(placed[k].substr(0, placed[k].rfind(':')))};
            continue;
        }
        for (const std::string& input : by_name.at(placed[k])->inputs) {
            std::string from = input[0] == '^' ? input.substr(1) : input;
            const std::string producer = from.substr(0, from.find(':'));
            if (by_name.at(producer)->op == "Switch") from = from.find(':') == std::string::npos ? from + ":0" : from;
            else from = producer;
            inputs[k].push_back(at.at(from));
        }
    }
    return branches_run_as_placed(types, inputs);
}

Nodes shuffled(Nodes g, unsigned seed) {
    std::mt19937 random(seed);
    std::shuffle(g.begin(), g.end(), random);
    return g;
}

}  // namespace

TEST_CASE("a loop as tf.compat.v1 writes it keeps its order, its Exits bind to its frame") {
    const Nodes g = one_loop("while", plain_body);
    std::vector<size_t> identity(g.size());
    for (size_t k = 0; k < g.size(); ++k) identity[k] = k;
    CHECK(loop_order(g) == identity);
    const auto exits = loop_frames(g);
    CHECK(exits == std::unordered_map<std::string, std::string>{{"while/exit_i", "while"}, {"while/exit_v", "while"}});
    CHECK(exit_frames(g) == exits);
    check_laid_out(g, names_in(g, loop_order(g)));
}

TEST_CASE("loops frozen the TensorFlow 2 way are laid out as they run from every order") {
    const std::pair<std::string, Nodes> graphs[] = {
        {"chained", chained()}, {"nest2", nest(2)}, {"nest3", nest(3)}, {"loop with a conditional", loop_with_cond()},
        {"a tf.compat.v1 conditional holding a loop", v1_cond_with_loop()}};
    for (const auto& [what, g] : graphs) {
        CAPTURE(what);
        check_laid_out(g, names_in(g, loop_order(g)));
        Nodes reversed(g.rbegin(), g.rend());
        check_laid_out(reversed, names_in(reversed, loop_order(reversed)));
        for (unsigned seed = 0; seed < 10; ++seed) {
            CAPTURE(seed);
            const Nodes order = shuffled(g, seed);
            const std::vector<std::string> laid = names_in(order, loop_order(order));
            check_laid_out(order, laid);
            CHECK(exit_frames(order) == exit_frames(g));
        }
    }
    // an inner loop's frame is named after its parent's body; its Exits bind to it
    CHECK(exit_frames(nest(3)).at("outer/body/inner/body/inner/exit_v") == "outer/body/inner/body/inner");
}

TEST_CASE("conditionals in branches, loops in them and around them are laid out by regions from every order") {
    // a loop's body of one step, named in its frame
    const auto frame_body = [](Nodes& g, const std::string& in) { return scaled(g, in, frame_of(in) + "/mul"); };
    const Branch step = two_steps;
    const auto loop_of_cond = [&](Nodes& g, const std::string& in) {
        return tf2_cond(g, frame_of(in) + "/c", in, step, step);
    };
    const std::pair<std::string, Nodes> graphs[] = {
        {"a conditional in the true branch", conditional(cond_branch(step, step), step)},
        {"a conditional in the false branch", conditional(step, cond_branch(step, step))},
        {"three deep, true then false", conditional(cond_branch(step, cond_branch(step, step)), step)},
        {"three deep, false then true", conditional(step, cond_branch(cond_branch(step, step), step))},
        {"conditionals in both branches", conditional(cond_branch(step, step), cond_branch(step, step))},
        {"a loop in each branch", conditional(loop_branch(frame_body), loop_branch(frame_body))},
        {"a conditional in a loop in a branch", conditional(loop_branch(loop_of_cond), step)},
        {"a loop around a conditional holding a loop", one_loop("w", [&](Nodes& g, const std::string& in) {
             return tf2_cond(g, "w/c", in, loop_branch(frame_body), step);
         })},
        {"a loop with a conditional inside", loop_with_cond()},
        {"a tf.compat.v1 conditional holding a loop and a conditional", v1_cond_with_loop()},
    };
    for (const auto& [what, g] : graphs) {
        CAPTURE(what);
        CHECK(branches_run(g, names_in(g, loop_order(g))));  // as written
        std::vector<Nodes> orders{Nodes(g.rbegin(), g.rend())};
        for (unsigned seed = 0; seed < 10; ++seed) orders.push_back(shuffled(g, seed));
        for (size_t k = 0; k < orders.size(); ++k) {
            CAPTURE(k);  // 0 reversed, then the shuffles
            const std::vector<std::string> laid = names_in(orders[k], region_order(orders[k]));
            check_laid_out(orders[k], laid);
            CHECK(branches_run(orders[k], laid));
        }
    }
}

TEST_CASE("malformed frames and outputs inside a loop are refused in one line naming the node") {
    struct Case {
        std::string what;
        std::function<void(Nodes&)> change;
        const char* refusal;
    };
    auto find = [](Nodes& g, const std::string& name) -> FlowNode& {
        return *std::find_if(g.begin(), g.end(), [&](const FlowNode& n) { return n.name == name; });
    };
    const Case cases[] = {
        {"an Exit of no loop's Switch", [&](Nodes& g) { find(g, "b/exit_v").inputs = {"x"}; },
         "[ERROR] b/exit_v Exit does not leave a loop (port 0 of a loop's Switch): it belongs to no loop frame"},
        {"a NextIteration read by an add",
         [&](Nodes& g) { g.push_back(node("stray", "AddV2", {"a/next_v", "x"})); },
         "[ERROR] a/next_v NextIteration is read by stray (AddV2), not by a loop's Merge: it belongs to no loop frame"},
        {"a Merge of a NextIteration without Enter", [&](Nodes& g) { find(g, "a/merge_v").inputs.set(0, "x"); },
         "[ERROR] a/merge_v Merge reads a NextIteration but no Enter: it belongs to no loop frame"},
        {"a Merge of two frames' Enters", [&](Nodes& g) { find(g, "a/merge_v").inputs.push_back("b/enter_v"); },
         "[ERROR] a/merge_v Merge reads the Enters of two loop frames, a and b"},
        {"a NextIteration of a value outside its loop", [&](Nodes& g) { find(g, "b/next_v").inputs = {"x"}; },
         "[ERROR] b/next_v NextIteration reads x, which lies outside its loop's frame b (in the top level)"},
        {"a Switch on another loop's condition", [&](Nodes& g) { find(g, "b/switch_v").inputs.set(1, "a/cond"); },
         "[ERROR] b/switch_v Switch switches on the LoopCond a/cond of frame a, but its data b/merge_v lies in frame b"},
        {"two frames of one name with different parents",
         [&](Nodes& g) {
             g = nest(2);
             counting_loop(g, "second", "outer/exit_v", "zero", plain_body);
             for (FlowNode& n : g)
                 if (n.op == "Enter" && n.frame_name == "second") n.frame_name = "outer/body/inner";
         },
         "[ERROR] second/enter_v Enter enters frame outer/body/inner from the top level, but outer/body/inner/enter_v "
         "enters it from frame outer: a frame has one parent"},
    };
    for (const Case& c : cases) {
        CAPTURE(c.what);
        Nodes g = chained();
        c.change(g);
        CHECK_THROWS_WITH(loop_frames(g), c.refusal);
        CHECK_THROWS_WITH(loop_frames(shuffled(g, 7)), c.refusal);  // whatever the order
    }
    const Nodes g = chained();
    for (const char* inside : {"a/merge_v", "a/mul", "a/cond", "a/next_i", "b/switch_v", "b/enter_v"}) {
        const std::string op = std::find_if(g.begin(), g.end(), [&](const FlowNode& n) { return n.name == inside; })->op;
        const std::string refusal = std::string("[ERROR] ") + inside + " " + op + " lies inside the loop frame " +
                                    std::string(inside).substr(0, 1) +
                                    ": a model output is read outside every loop, behind the loop's Exit";
        CHECK_THROWS_WITH(check_outputs(g, {"out", inside}), refusal.c_str());
    }
    CHECK_NOTHROW(check_outputs(g, {"out", "a/exit_v", "b/exit_v:0", "x", "a/bound"}));
}
