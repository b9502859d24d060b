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

TEST_CASE("type_id_of answers the table's id by exact name, none for a name it lacks") {
    using npu::optype::type_id_of;
    CHECK(type_id_of("Placeholder") == 16);
    CHECK(type_id_of("Conv2D_1x1_TO_NHWC") == 5025);
    CHECK(type_id_of("Conv2D_1x1_Transpose") == 15016);
    CHECK_FALSE(type_id_of("conv2d").has_value());
    CHECK_FALSE(type_id_of("Conv2D_").has_value());
    CHECK_FALSE(type_id_of("").has_value());
}
