// The request record an operator keeps of its last lowered request: a dictionary's order
// and replacement rules over typed values, and the value fields it shares with the
// operators they came from.
#include <string>
#include <vector>

#include "ir/operator.hpp"
#include "test_support.hpp"
#include "ir/value_writes.hpp"

using namespace npu;

namespace {

std::vector<std::string> keys_of(const ir::RequestRecord& r) {
    std::vector<std::string> out;
    for (const auto& e : r.entries()) out.push_back(e.first);
    return out;
}

}  // namespace

TEST_CASE("a request record keeps keys in first-written order and replaces a value in place, of any type") {
    ir::RequestRecord r;
    CHECK(r.empty());
    r.set("cmd_addr", 0x100);
    r.set("shape", ir::Shape{1, 2, 3});
    r.set("calc_type", "Mul");
    r.set("scale", 0.5);
    r.set("frozen_weight", true);
    r.set("bias_value", std::nullopt);
    CHECK(keys_of(r) == std::vector<std::string>{"cmd_addr", "shape", "calc_type", "scale", "frozen_weight", "bias_value"});

    // A key written again keeps its place and takes the new value, whatever its type.
    r.set("shape", "NCHW");
    r.set("cmd_addr", int64_t{-1});
    CHECK(keys_of(r) == std::vector<std::string>{"cmd_addr", "shape", "calc_type", "scale", "frozen_weight", "bias_value"});
    CHECK(*r.get<int64_t>("cmd_addr") == -1);
    CHECK(*r.get<std::string>("shape") == "NCHW");
    CHECK(r.get<ir::Shape>("shape") == nullptr);  // typed reads do not convert
    CHECK(*r.get<double>("scale") == 0.5);
    CHECK(*r.get<bool>("frozen_weight"));
    CHECK(r.get<int64_t>("frozen_weight") == nullptr);  // a boolean is no integer
    CHECK(std::holds_alternative<ir::RequestRecord::None>(*r.find("bias_value")));
    CHECK(r.find("missing") == nullptr);

    // Erasing one entry keeps the others' order; a key written after comes last.
    CHECK(r.erase("calc_type"));
    CHECK_FALSE(r.erase("calc_type"));
    r.set("calc_type", "Add");
    CHECK(keys_of(r) == std::vector<std::string>{"cmd_addr", "shape", "scale", "frozen_weight", "bias_value", "calc_type"});
    r.clear();
    CHECK(r.empty());
}

TEST_CASE("merging a record writes its entries in its order: known keys in place, new keys after") {
    ir::RequestRecord kept;
    kept.set("kept", 1);
    kept.set("data_addr", 0x40);
    ir::RequestRecord request;
    request.set("cmd_addr", 0x100);
    request.set("data_addr", 0x80);
    request.set("out_addr", 0x200);
    kept.merge(request);
    CHECK(keys_of(kept) == std::vector<std::string>{"kept", "data_addr", "cmd_addr", "out_addr"});
    CHECK(*kept.get<int64_t>("data_addr") == 0x80);
    CHECK(*kept.get<int64_t>("kept") == 1);
    CHECK(keys_of(request) == std::vector<std::string>{"cmd_addr", "data_addr", "out_addr"});  // the source stays
}

TEST_CASE("a bulk entry shares the buffer of the field it came from, and outlives that field's reassignment") {
    ir::Operator filter("w");
    ir::write_value(filter, ir::Bulk(std::vector<double>{1, 2, 3, 4}));
    ir::Operator conv("conv");
    conv.request_record.set("weight_value", filter.value_slot());
    conv.request_record.set("laid", ir::Bulk(std::vector<float>{5, 6}));

    const ir::ValueSlot* weight = conv.request_record.get<ir::ValueSlot>("weight_value");
    REQUIRE(weight);
    CHECK(weight->same(filter.value_slot()));
    CHECK(weight->get()->doubles() == std::vector<double>{1, 2, 3, 4});
    ir::write_value(filter, std::nullopt);  // the operator lets its value go; the request still holds it
    CHECK(filter.value_slot().is_none());
    CHECK(weight->get()->doubles() == std::vector<double>{1, 2, 3, 4});

    size_t slots = 0;
    conv.request_record.for_each_slot([&](const ir::ValueSlot&) { ++slots; });
    CHECK(slots == 2);
    CHECK(conv.request_record.get<ir::ValueSlot>("laid")->get()->as<float>() != nullptr);
}
