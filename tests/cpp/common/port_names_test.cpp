// TensorFlow's input references against what TensorFlow 2.21's import_graph_def makes of
// each form, in a graph holding "a", "b/c" and a node "n" of two outputs.
#include <optional>
#include <string>

#include "common/port_names.hpp"
#include "test_support.hpp"

using npu::InputRef;

TEST_CASE("an input reference is read as TensorFlow's import reads it") {
    struct Case {
        const char* text;
        std::optional<InputRef> ref;  // none: TensorFlow refuses the form
    };
    const Case cases[] = {
        {"a", InputRef{"a", 0, false}},
        {"a:0", InputRef{"a", 0, false}},
        {"a:00", InputRef{"a", 0, false}},
        {"n:01", InputRef{"n", 1, false}},
        {"n:0000000000000000000000000000000001", InputRef{"n", 1, false}},  // a zero run of any length
        {"b/c:0", InputRef{"b/c", 0, false}},
        {"b/c", InputRef{"b/c", 0, false}},
        {"x.y-z>w_v:7", InputRef{"x.y-z>w_v", 7, false}},
        {"1", InputRef{"1", 0, false}},  // a name all digits: the first character is never a port's
        {"^a", InputRef{"a", 0, true}},
        {"^b/c", InputRef{"b/c", 0, true}},
        // a port of 64 bits keeps its low 32 bits ("Connecting to invalid output 1410065409")
        {"n:4294967297", InputRef{"n", 1, false}},
        {"n:4294967296", InputRef{"n", 0, false}},
        {"n:10000000001", InputRef{"n", 1410065409, false}},
        {"n:2147483647", InputRef{"n", 2147483647, false}},
        // "Unknown input node": no node bears such a name
        {"a:-1", std::nullopt},
        {"a:+1", std::nullopt},
        {"n:+1", std::nullopt},
        {"a: 1", std::nullopt},
        {"a:1 ", std::nullopt},
        {" a", std::nullopt},
        {"a:", std::nullopt},
        {"a::0", std::nullopt},
        {":1", std::nullopt},
        {"^a:0", std::nullopt},
        {"^n:1", std::nullopt},
        {"a:1:2", std::nullopt},
        {"a:0x1", std::nullopt},
        {"n:1_0", std::nullopt},
        {"n:\xef\xbc\x91", std::nullopt},  // a full-width digit one
        {"n:18446744073709551617", std::nullopt},  // past 64 bits: the whole text a name
        {"n:99999999999999999999", std::nullopt},
        {"^", std::nullopt},
        {"^^a", std::nullopt},
        {"", std::nullopt},
        {"_a", std::nullopt},
        {"-a", std::nullopt},
        // negative as 32 bits: TensorFlow's import ends the process
        {"n:2147483648", std::nullopt},
        {"n:4294967295", std::nullopt},
        {"n:9999999999999999999", std::nullopt},
    };
    for (const Case& c : cases) {
        CAPTURE(std::string(c.text));
        const std::optional<InputRef> got = npu::parse_input_ref(c.text);
        REQUIRE(got.has_value() == c.ref.has_value());
        if (got) CHECK(*got == *c.ref);
    }
}

TEST_CASE("a reference the compiler relies on that TensorFlow refuses is a ValueError quoting it") {
    CHECK(npu::input_ref("split:1") == InputRef{"split", 1, false});
    CHECK_FAILS_WITH(npu::input_ref("split:-1"), npu::ErrorKind::Value,
                     "'split:-1' is no input reference TensorFlow reads");
}

TEST_CASE("a reference spelled as TensorFlow names its tensor, the tensor a name reads, the node it looks up") {
    struct Case {
        const char* text;
        const char* spelled;
        const char* tensor;
        const char* node;
    };
    const Case cases[] = {
        {"s", "s", "s:0", "s"},
        {"s:0", "s:0", "s:0", "s"},
        {"s:00", "s:0", "s:0", "s"},
        {"s:01", "s:1", "s:1", "s"},
        {"s:4294967297", "s:1", "s:1", "s"},
        {"^s", "^s", "^s", "s"},
        // forms TensorFlow refuses stand as written; the node looked up is the name it reads
        {"s: 1", "s: 1", "s: 1", "s: 1"},
        {"^s:0", "^s:0", "^s:0", "^s"},
        {"s:-1", "s:-1", "s:-1", "s:-1"},
    };
    for (const Case& c : cases) {
        CAPTURE(std::string(c.text));
        CHECK(npu::spelled_ref(c.text) == c.spelled);
        CHECK(npu::tensor_of_ref(c.text) == c.tensor);
        CHECK(npu::referenced_node(c.text) == c.node);
    }
    CHECK(npu::is_control_ref("^s"));
    CHECK_FALSE(npu::is_control_ref("^s:0"));
}
