// The arguments each PyTorch converter reads (torch_layers/node_arguments): every kind with
// a converter names its arguments, and a value other than the one a converter assumes is
// refused, naming the argument and the value.
#include <set>

#include "test_support.hpp"
#include "torch/torch_driver/node_arguments.hpp"
#include "torch/torch_layers/op_tables.hpp"

using namespace npu::torch_ops;
using namespace npu::torch_driver;
using arguments::Value;

namespace {
Value of(Value::Kind kind) {
    Value v;
    v.kind = kind;
    return v;
}
Value none() { return of(Value::Kind::None); }
Value real() { return of(Value::Kind::Float); }
Value flag(bool b) {
    Value v = of(Value::Kind::Bool);
    v.flag = b;
    return v;
}
Value integer(int64_t i) {
    Value v = of(Value::Kind::Int);
    v.integer = i;
    return v;
}
Value words(const std::string& s) {
    Value v = of(Value::Kind::Text);
    v.text = s;
    return v;
}
Value ints(std::vector<int64_t> i) {
    Value v = of(Value::Kind::Ints);
    v.ints = std::move(i);
    return v;
}
Value tensor() {
    Value v;
    v.text = "a tensor";
    return v;
}
}  // namespace

TEST_CASE("every node kind with a converter names the arguments it reads") {
    std::set<std::string> named;
    for (const arguments::Signature& s : arguments::signatures()) named.insert(s.kind);
    for (size_t i = 0; i < tables::NODE_KIND_COUNT; ++i) {
        const tables::NodeKind& k = tables::NODE_KINDS[i];
        CAPTURE(k.kind);
        CHECK(named.count(k.kind) == (k.converter ? 1u : 0u));
    }
}

TEST_CASE("an argument a converter does not honour is refused with its value") {
    struct Case {
        const char* kind;
        std::vector<Value> values;
        bool known;
        const char* refused;  // the argument named, or null
        const char* value;
    };
    const std::vector<Value> pool = {tensor(), ints({3, 3}), ints({1, 1}), ints({0, 0})};
    auto avg = [&](Value ceil, Value count, Value divisor) {
        std::vector<Value> v = pool;
        v.insert(v.end(), {ceil, count, divisor});
        return v;
    };
    const Case cases[] = {
        {"aten::div", {tensor(), tensor(), words("floor")}, false, "rounding_mode", "\"floor\""},
        {"aten::div", {tensor(), tensor(), words("trunc")}, false, "rounding_mode", "\"trunc\""},
        {"aten::div", {tensor(), tensor(), words("floor")}, true, nullptr, nullptr},  // torch computed it
        {"aten::div", {tensor(), tensor(), none()}, false, nullptr, nullptr},
        {"aten::div", {tensor(), tensor()}, false, nullptr, nullptr},
        {"aten::avg_pool2d", avg(flag(false), flag(true), none()), false, nullptr, nullptr},
        {"aten::avg_pool2d", avg(flag(true), flag(true), none()), false, nullptr, nullptr},  // the converter's
        {"aten::avg_pool2d", avg(flag(false), flag(false), none()), false, "count_include_pad", "False"},
        {"aten::avg_pool2d", avg(flag(false), flag(true), integer(3)), false, nullptr, nullptr},  // the converter's
        // training is the converter's (a batch norm without running statistics refused for them first)
        {"aten::batch_norm",
         {tensor(), tensor(), tensor(), tensor(), tensor(), flag(true), real(), real(),
          flag(true)},
         false, nullptr, nullptr},
        {"aten::mean", {tensor(), ints({2, 3}), flag(true), integer(6)}, false, nullptr, nullptr},  // float32
        {"aten::mean", {tensor(), ints({2, 3}), flag(true), integer(3)}, false, "dtype", "torch.int32"},
        {"aten::sum", {tensor(), integer(11)}, false, "dtype", "torch.bool"},
        {"aten::sum", {tensor(), integer(99)}, false, "dtype", "torch element type 99"},  // none torch defines
        // bfloat16 rounds more coarsely than fp16 holds: refused; the 8-bit floats and wide unsigned
        // types in torch's spelling
        {"aten::sum", {tensor(), integer(15)}, false, "dtype", "torch.bfloat16"},
        {"aten::mean", {tensor(), integer(24)}, false, "dtype", "torch.float8_e4m3fn"},
        {"aten::mean", {tensor(), integer(29)}, false, "dtype", "torch.uint64"},
        {"aten::sum", {tensor(), integer(5)}, false, nullptr, nullptr},  // float16
        {"aten::sum", {tensor(), none()}, false, nullptr, nullptr},
        {"aten::gru",
         {tensor(), tensor(), tensor(), flag(true), integer(2), real(), flag(true), flag(false),
          flag(true)},
         false, "train", "True"},
        // a form of a known kind the table does not give is refused; an unknown kind passes
        {"aten::relu", {tensor(), tensor()}, false, "arguments", "2"},
        {"aten::lstm", {tensor()}, false, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        CAPTURE(c.kind);
        const auto u = arguments::unhonoured(c.kind, c.values, c.known);
        if (!c.refused) {
            CHECK_FALSE(u);
            continue;
        }
        REQUIRE(u);
        CHECK(u->name == c.refused);
        CHECK(u->value == c.value);
    }
}

TEST_CASE("the refusal's words name the argument, its value and what compiles") {
    const auto u = arguments::unhonoured("aten::avg_pool2d",
                                         {tensor(), ints({3, 3}), ints({1, 1}), ints({1, 1}), flag(false), flag(false), none()},
                                         false);
    REQUIRE(u);
    CHECK(arguments::unhonoured_text(*u) ==
          "its argument count_include_pad is False, which the NPU does not compute: only count_include_pad True compiles");
    const auto d = arguments::unhonoured("aten::div", {tensor(), tensor(), words("fl\"oor")}, false);
    REQUIRE(d);
    CHECK(d->value == "\"fl\\\"oor\"");
    CHECK(arguments::unhonoured_text(*d).find("only rounding_mode None compiles") != std::string::npos);
    // the forms whose every argument is honoured ask for no value
    REQUIRE(arguments::signature_of("aten::relu", 1));
    CHECK_FALSE(arguments::asks_values(*arguments::signature_of("aten::relu", 1)));
    CHECK(arguments::asks_values(*arguments::signature_of("aten::sum", 2)));
    CHECK((arguments::has_forms("aten::relu") && !arguments::has_forms("aten::lstm")));
    CHECK(ints({1, 2}).shown() == "[1, 2]");
    CHECK(none().shown() == "None");
}
