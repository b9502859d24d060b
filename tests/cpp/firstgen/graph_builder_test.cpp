// Input names of a node: producer, port, and which port operator an input selects.
#include "firstgen/graph_builder/input_names.hpp"
#include "test_support.hpp"

using namespace npu::firstgen;

TEST_CASE("producer and port of an input name") {
    CHECK(producer_of("a") == "a");
    CHECK(producer_of("^a") == "a");
    CHECK(producer_of("a:2") == "a");
    CHECK(producer_of("^a:1") == "a");
    CHECK(port_of("a") == 0);
    CHECK(port_of("a:12") == 12);
    CHECK(port_of("^a") == 0);
    CHECK_THROWS_WITH(port_of("a:x"), "[ERROR] input \"a:x\" names no output port");
    CHECK_THROWS(port_of("a:"));
    CHECK_THROWS(port_of("a:99999999999999999999"));
    CHECK_THROWS_WITH(producer_of(""), "[ERROR] a node input is an empty name");
}

TEST_CASE("an input selects a port operator by its name, port 0 also as name:0") {
    CHECK(selects_port("s", "s", "s", 0));
    CHECK(selects_port("s:0", "s", "s", 0));
    CHECK(selects_port("s:1", "s:1", "s", 1));
    CHECK_FALSE(selects_port("^s", "s", "s", 0));
    CHECK_FALSE(selects_port("s:0", "s:1", "s", 1));
}
