// A node's input list: each reference as the graph writes it ("x", "x:2", "^x") and as
// TensorFlow's import reads it (common/port_names.hpp), read once, when the text is set.
// Both lists are this class's alone: every edit goes through a setter that reads the text
// it sets, so a reader never meets a text and a reading that disagree, and no reader
// parses a reference again. Plain C++, header-only.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/port_names.hpp"

namespace npu {

class NodeInputs {
public:
    NodeInputs() = default;
    // The texts as a node's inputs, each read (implicit: a list of texts is an input list).
    NodeInputs(std::vector<std::string> texts) : texts_(std::move(texts)), refs_(parse_input_refs(texts_)) {}
    NodeInputs(std::initializer_list<std::string> texts) : NodeInputs(std::vector<std::string>(texts)) {}

    // The inputs as written.
    const std::vector<std::string>& texts() const { return texts_; }
    // The inputs as TensorFlow reads them, index-aligned with texts(); none for a form it refuses.
    const InputRefs& refs() const { return refs_; }
    // Input `k` as TensorFlow reads it; none for a form it refuses.
    const std::optional<InputRef>& ref(size_t k) const { return refs_[k]; }
    // Input `k` as written.
    const std::string& operator[](size_t k) const { return texts_[k]; }
    size_t size() const { return texts_.size(); }
    bool empty() const { return texts_.empty(); }
    std::vector<std::string>::const_iterator begin() const { return texts_.begin(); }
    std::vector<std::string>::const_iterator end() const { return texts_.end(); }

    // Whether input `k` is a control input TensorFlow reads ("^x").
    bool control(size_t k) const { return refs_[k] && refs_[k]->control; }
    // The node input `k` reads; nullptr for a form TensorFlow refuses (it names no node).
    const std::string* node(size_t k) const { return refs_[k] ? &refs_[k]->node : nullptr; }
    // Input `k` spelled as the load spells it ("s:01" as "s:1"; a form TensorFlow refuses as written).
    std::string spelled(size_t k) const { return refs_[k] ? spelled_ref(texts_[k], *refs_[k]) : texts_[k]; }

    // Input `k` written as `text`.
    void set(size_t k, std::string text) {
        refs_[k] = parse_input_ref(text);
        texts_[k] = std::move(text);
    }
    // `text` appended as the last input.
    void push_back(std::string text) {
        refs_.push_back(parse_input_ref(text));
        texts_.push_back(std::move(text));
    }
    // Keeps, in order, the inputs for which `keep(text, ref)` holds.
    template <class Keep>
    void keep_if(Keep&& keep) {
        size_t out = 0;
        for (size_t k = 0; k < texts_.size(); ++k) {
            if (!keep(texts_[k], refs_[k])) continue;
            if (out != k) {
                texts_[out] = std::move(texts_[k]);
                refs_[out] = std::move(refs_[k]);
            }
            ++out;
        }
        texts_.resize(out);
        refs_.resize(out);
    }

    bool operator==(const NodeInputs& o) const { return texts_ == o.texts_; }
    bool operator!=(const NodeInputs& o) const { return texts_ != o.texts_; }
    bool operator==(const std::vector<std::string>& texts) const { return texts_ == texts; }
    bool operator!=(const std::vector<std::string>& texts) const { return texts_ != texts; }

private:
    std::vector<std::string> texts_;
    InputRefs refs_;  // texts_ read, one for one
};

}  // namespace npu
