// Opening a shared library and looking up its symbols, with the loader's messages.
#include <string>

#include "firstgen/native_cmdlib/entry_points.hpp"
#include "firstgen/native_cmdlib/library.hpp"
#include "test_support.hpp"

#include <set>

TEST_CASE("symbols are found in an opened library; failures name what is missing") {
    npu::native::Library libc("libc.so.6");
    CHECK(libc.path() == "libc.so.6");
    CHECK(libc.symbol("strlen") != nullptr);
    CHECK_FAILS_WITH(libc.symbol("npu_no_such_symbol"), npu::ErrorKind::Attribute, "npu_no_such_symbol");
    CHECK_FAILS_WITH(npu::native::Library("/nonexistent/libnpu.so"), npu::ErrorKind::OS, "/nonexistent/libnpu.so");
}

TEST_CASE("entry points are bound under distinct names and symbols") {
    std::set<std::string> bindings, symbols;
    bool pool_modes_anchor = false;
    for (const auto& e : npu::native::ENTRY_POINTS) {
        CHECK(bindings.insert(e.binding).second);
        CHECK(symbols.insert(e.symbol).second);
        CHECK(std::string(e.symbol).rfind("TESSEL_", 0) == 0);
        pool_modes_anchor = pool_modes_anchor || std::string(e.binding) == npu::native::POOL_MODES_BEFORE;
    }
    CHECK(pool_modes_anchor);
}
