// The MCU routine table and its lookup.
#include <set>

#include "commands/firmware_registry/firmware_registry.hpp"
#include "test_support.hpp"

TEST_CASE("routine ids by type, unknown types refused") {
    struct Case {
        const char* type;
        int32_t id;
    };
    const Case cases[] = {{"MAXIMUM_SCALAR", 16}, {"MINIMUM_SCALAR", 17}, {"MAXIMUM_ELEMENTWISE", 18},
                          {"MINIMUM_ELEMENTWISE", 19}};
    for (const Case& c : cases) CHECK(npu::firmware::routine_id(c.type) == c.id);
    // The lookup is case-sensitive: maximum_scalar is refused though MAXIMUM_SCALAR exists, and
    // the message repeats the name as it was given.
    for (const char* unknown : {"maximum_scalar", "SOFTMAX", ""})
        CHECK_FAILS_WITH(npu::firmware::routine_id(unknown), npu::ErrorKind::Assertion,
                         "[BUG] fw_type " + std::string(unknown) + " not in FW_DICT");
    std::set<int32_t> ids;
    // insert reports false for a value already in the set, so two routines sharing an id fail
    // here.
    for (const auto& r : npu::firmware::ROUTINES) CHECK(ids.insert(r.id).second);
}
