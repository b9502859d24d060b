// The operator factory's table: one row per operation type, and the support notes with the
// engines' limits written in from the one table of limits.
#include <set>
#include <string>

#include "common/hardware_limits.hpp"
#include "tensorflow/graphdef_layers/factory.hpp"
#include "test_support.hpp"

using namespace npu;
using namespace npu::ops;

TEST_CASE("each operation type has one row, and every note states its limits as numbers") {
    std::set<std::string> types;
    for (const OpTypeRow& row : op_type_rows()) {
        CAPTURE(row.type);
        CHECK(types.insert(row.type).second);
        CHECK(std::string(row.op_class).rfind("Ops", 0) == 0);
        const std::string note = support_note(row);
        CHECK(note.find('{') == std::string::npos);
        CHECK(note.find('}') == std::string::npos);
    }
    CHECK(types.count("Placeholder") == 1);
}

TEST_CASE("the convolution and pooling notes carry the engines' limits") {
    auto note_of = [](const std::string& type) {
        for (const OpTypeRow& row : op_type_rows())
            if (row.type == type) return support_note(row);
        FAIL("no row for " << type);
        return std::string();
    };
    const std::string batch = std::to_string(limits::high(limits::Limit::Batch) + 1);
    CHECK(note_of("Conv2D").find("Batch必须小于" + batch) != std::string::npos);
    CHECK(note_of("MatMul") == "第1个参数的Batch必须小于" + batch);
    CHECK(note_of("DepthwiseConv2dNative").find("H*W<=" + std::to_string(limits::high(limits::Limit::DepthwiseTaps))) !=
          std::string::npos);
    CHECK(note_of("MaxPool").find("1-" + std::to_string(limits::high(limits::Limit::PoolSide))) != std::string::npos);
}
