// The fusion patterns' matcher: which operators a fold class applies at. Plain C++.
//
// A pattern is read once from the form its host writes it in (`read_pattern`) into a tree
// of `Pattern` nodes, then matched on the operators' typed links:
//   - a node {"T1|T2": [p1, p2, ...]}: an operator of one of the types joined by "|",
//     reading exactly one input per pattern, each matching its pattern in order (only the
//     mapping's first entry counts);
//   - a text: an operator of that type ("|" is no alternative here), or "*" for any;
//   - anything else matches nothing.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "ir/operator.hpp"

namespace npu::passes {

class Pattern {
public:
    enum class Kind { Node, Type, Any, Nothing };

    // A node: `alternatives` are type names joined by "|"; `inputs` one pattern per input.
    static Pattern node(const std::string& alternatives, std::vector<Pattern> inputs);
    // A leaf: the type named, or any operator for "*".
    static Pattern leaf(std::string type);
    // A pattern that matches no operator.
    static Pattern nothing() { return Pattern(Kind::Nothing); }

    Kind kind() const { return kind_; }
    const std::vector<std::string>& types() const { return types_; }
    const std::vector<Pattern>& inputs() const { return inputs_; }

    bool matches(const ir::Operator& op) const;

private:
    explicit Pattern(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::vector<std::string> types_;
    std::vector<Pattern> inputs_;
};

// The operators of `ops` that match `pattern`, in order.
std::vector<ir::Operator*> match_pattern(const std::vector<ir::Operator*>& ops, const Pattern& pattern);

// Reads a pattern from a host's description through `Source`, a view of one description
// node that answers:
//   bool is_mapping(); size_t entry_count();          a mapping and its number of entries
//   bool first_key_is_text(); std::string first_key(); its first entry's key
//   std::vector<Source> first_value_items();           the items of its first entry's value
//   bool is_text(); std::string text();                a text and its content
// A mapping without an entry is an index error, a key that is no text a type error.
template <class Source>
Pattern read_pattern(const Source& source) {
    if (source.is_mapping()) {
        if (source.entry_count() == 0) fail_index("pattern node without an entry");
        if (!source.first_key_is_text()) fail_type("a pattern node's key must be a text of operation types");
        std::vector<Pattern> inputs;
        for (const Source& item : source.first_value_items()) inputs.push_back(read_pattern(item));
        return Pattern::node(source.first_key(), std::move(inputs));
    }
    if (source.is_text()) return Pattern::leaf(source.text());
    return Pattern::nothing();
}

}  // namespace npu::passes
