// torch_layers' core: the factory tables.
#include <set>
#include <string>

#include "test_support.hpp"
#include "torch/torch_layers/op_tables.hpp"

using namespace npu::torch_ops::tables;

TEST_CASE("node kinds: each once, the kinds without an operator last") {
    std::set<std::string> kinds, converters, inferences;
    for (size_t i = 0; i < NODE_KIND_COUNT; ++i) {
        CHECK(kinds.insert(NODE_KINDS[i].kind).second);
        CHECK((NODE_KINDS[i].converter == nullptr) == (i >= NODE_KIND_COUNT - 6));
        if (NODE_KINDS[i].converter) converters.insert(NODE_KINDS[i].converter);
        inferences.insert(NODE_KINDS[i].inference);
    }
    CHECK(converters.size() == 47);
    CHECK(inferences.size() == 53);
}

TEST_CASE("NPU types name their classes; notes are line lists") {
    std::set<std::string> types;
    for (size_t i = 0; i < NPU_TYPE_COUNT; ++i) {
        CHECK(types.insert(NPU_TYPES[i].type).second);
        const std::string type = NPU_TYPES[i].type, cls = NPU_TYPES[i].class_name;
        CHECK(cls == (type == "Neg" ? std::string("Negative") : type));
    }
    for (size_t i = 0; i < OPERATOR_NOTE_COUNT; ++i) {
        const std::string api = OPERATOR_NOTES[i].api, note = OPERATOR_NOTES[i].note;
        CHECK(api.rfind("1. ", 0) == 0);
        CHECK(api.back() == '\n');
        if (!note.empty() && std::string(OPERATOR_NOTES[i].name) != "Log") CHECK(note.rfind("- ", 0) == 0);
    }
}
