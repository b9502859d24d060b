// The first generation's operator type ids: ascending, unique, private ids last.
#include <set>
#include <string>

#include "numeric/optype_table/optype_table.hpp"
#include "test_support.hpp"

TEST_CASE("type ids ascend, names are unique, private-firmware ids come last") {
    std::set<std::string> names;
    int32_t previous = 0;
    bool seen_private = false;
    for (const auto& t : npu::optype::OP_TYPES) {
        CAPTURE(t.name);
        CHECK(t.id > previous);
        CHECK(names.insert(t.name).second);
        const bool is_private = t.id > npu::optype::PRIVATE_FIRMWARE_MIN_ID;
        CHECK((!seen_private || is_private));
        seen_private = seen_private || is_private;
        previous = t.id;
    }
    CHECK(npu::optype::OP_TYPES.front().id == 16);
}
