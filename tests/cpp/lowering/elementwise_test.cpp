// The element-wise lowering: each form against words composed by hand from the field
// tables' bit ranges (fp16 formats, code 0; every scale 1.0, 0x3F800000; 40 elements in
// one tile: height 1, width 40 as 0x00100128), chained at CMD 0x100, and its traffic.
#include <vector>

#include "lowering/elementwise.hpp"
#include "test_support.hpp"

using namespace npu;
using namespace npu::lower;

namespace {

constexpr uint32_t ONE = 0x3F800000;  // fp32 1.0
// In the traffic arrays, index 0 counts bytes in the space of DATA and index 2 those in the space
// of OUT.
constexpr int64_t DATA = 0x10000000, OUT = 0x40000000, CMD = 0x20000000;

using Words = std::vector<uint32_t>;

}  // namespace

TEST_CASE("tensor with scalar: either operand first, the scalar an fp16 code") {
    SUBCASE("Minimum: mode 8 at 18:15, proc 6, the scalar in para") {
        ScalarForm f;
        f.calc_type = "Minimum";
        f.data_addr = DATA;
        f.out_addr = OUT;
        // The caller supplies the scalar already encoded: 0x3C00 is 1.0 in fp16, and it reaches
        // the parameter word unchanged.
        f.scalar = 0x3C00;
        f.shape = {40};
        CommandRun run(0x100);
        tensor_scalar(run, f);
        CHECK(f.cmd_addr == (CMD | 0x100));
        // Mode 8 shifted to bit 15 is 0x40000, and proc 6 fills the low bits. With a single tensor
        // input the header is 0x101 and one input scale is set.
        CHECK(run.stream().words() == Words{0x101, CMD | 0x144, DATA, 0, 0, OUT, 0x00040006, 0x00100128, 0x00280028,
                                            0x28, 0x28, 0x3C00, 0, ONE, ONE, 0, 0});
        // 40 elements of 2 bytes; the scalar travels inside the command and adds no traffic.
        CHECK(run.traffic().read[0] == 80);
        CHECK(run.traffic().write[2] == 80);
    }
    SUBCASE("RDiv: mode 3, proc 5, input 0 the parameter input without a scale, the tensor input 1") {
        ScalarForm f;
        // Swaps the operands, which matters for a division: the scalar takes input 0 and the
        // tensor moves to input 1. The form's kind changes with it.
        f.scalar_first = true;
        f.calc_type = "RDiv";
        f.data_addr = DATA;
        f.out_addr = OUT;
        f.scalar = 0x4000;
        f.shape = {40};
        CommandRun run(0x100);
        tensor_scalar(run, f);
        CHECK(std::string(f.kind()) == "TensorRScalar");
        // 0xFFFFFFFE fills the first input address in place of a tensor, and the tensor's address
        // moves one word on. The zero between the two scales of 1.0 is the missing scale of input
        // 0.
        CHECK(run.stream().words() == Words{0x301, CMD | 0x144, 0xFFFFFFFE, DATA, 0, OUT, 0x00006005, 0x00100128,
                                            0x00280028, 0x28, 0x28, 0x4000, 0, ONE, 0, ONE, 0});
    }
}

TEST_CASE("two tensors: element for element, or a vector per channel") {
    // The form is shared, but doctest reruns the test case from the top for each subcase, so
    // changes made in one do not reach the other.
    BinaryForm f;
    f.calc_type = "Sub";
    f.data0_addr = DATA;
    f.data1_addr = DATA | 0x400;
    f.out_addr = OUT;
    f.shape = {40};
    Settings s;
    SUBCASE("ElementWise Sub: mode 1, proc 5, both clear-cache bits") {
        CommandRun run(0x100);
        tensor_binary(run, f, s);
        // Mode 1 shifted to bit 13 is 0x2000, plus proc 5. The parameter word is 0 because both
        // operands come from memory.
        CHECK(run.stream().words() == Words{0x301, CMD | 0x144, DATA, DATA | 0x400, 0, OUT, 0x00002005, 0x00100128,
                                            0x00280028, 0x28, 0x28, 0, 0, ONE, ONE, ONE, 0});
        CHECK(run.traffic().read[0] == 160);  // both inputs in DATA
    }
    SUBCASE("TensorVector Div: mode 3 at 12:11, proc 4, 10 pixels of 40 channels") {
        f.per_channel = true;
        f.calc_type = "Div";
        // The last dimension gives the channels and so the length of the vector, 40; the 10 before
        // it become the pixels in a row.
        f.shape = {10, 40};
        CommandRun run(0x100);
        tensor_binary(run, f, s);
        // 0x00100A28 packs height 1, width 10 and channel 40. The row stride 0x190 is 10 x 40 =
        // 400 elements, and mode 3 at bit 11 gives 0x1800.
        CHECK(run.stream().words() == Words{0x301, CMD | 0x144, DATA, DATA | 0x400, 0, OUT, 0x00001804, 0x00100A28,
                                            0x00280028, 0x190, 0x190, 0, 0, ONE, ONE, ONE, 0});
        CHECK(run.traffic().read[0] == 800 + 80);  // the tensor, then one element per channel
        CHECK(run.traffic().write[2] == 800);
    }
}

TEST_CASE("squared difference: Sub into the scratch buffer, then its square, chained") {
    SquaredDifferenceForm f;
    f.data0_addr = DATA;
    f.data1_addr = DATA | 0x400;
    f.tmp_addr = DATA | 0x8000;
    f.out_addr = OUT;
    f.shape = {40};
    CommandRun run(0x100);
    squared_difference(run, f);
    // The second command names the scratch address as both inputs, so it multiplies the difference
    // by itself. It must follow the first, whose output it reads; the chain runs from 0x144 to
    // 0x188, 68 bytes per command.
    CHECK(run.stream().words() ==
          Words{0x301, CMD | 0x144, DATA, DATA | 0x400, 0, DATA | 0x8000, 0x00002005, 0x00100128, 0x00280028, 0x28,
                0x28, 0, 0, ONE, ONE, ONE, 0,
                0x301, CMD | 0x188, DATA | 0x8000, DATA | 0x8000, 0, OUT, 0x00004005, 0x00100128, 0x00280028, 0x28,
                0x28, 0, 0, ONE, ONE, ONE, 0});
    CHECK(run.traffic().write[0] == 80);         // the difference
    // The square reads the same 80 bytes through two inputs, and each input is counted.
    CHECK(run.traffic().read[0] == 160 + 160);   // both inputs, the difference twice
}

TEST_CASE("activation: Selu with its fp16 constants, a Relu with its bound") {
    ActivationForm f;
    f.calc_type = "Selu";
    f.data_addr = DATA;
    f.out_addr = OUT;
    f.shape = {40};
    CommandRun run(0x100);
    activation(run, f);
    // The constants are fp16 codes: 0x3C34 is about 1.0508, and the next word packs 1.7578 in its
    // high half and -1.7578 in its low half.
    CHECK(run.stream().words() == Words{0x101, CMD | 0x144, DATA, 0, 0, OUT, 0x00000040, 0x00100128, 0x00280028, 0x28,
                                        0x28, 0x00003C34, 0x3F08BF08, ONE, ONE, 0, 0});
    // The copy also carries the first form's command address; the call replaces it with the next
    // free one, 0x144.
    ActivationForm relu6 = f;
    relu6.calc_type = "Relu";
    relu6.relu_max_value = 6;
    activation(run, relu6);  // chained behind the first
    CHECK(relu6.cmd_addr == (CMD | 0x144));
    CHECK(run.stream().size() == 2);
    ActivationForm unbounded = relu6;
    // A negative bound means none was given, and this lowering refuses a Relu without one.
    unbounded.relu_max_value = -1;
    CHECK_FAILS_WITH(activation(run, unbounded), ErrorKind::Assertion, "[BUG] Relu takes a bound");
}

TEST_CASE("PReLU: mode 0, the slope tensor as input 1 with its scale, no constants, both clear-cache bits") {
    PReluForm f;
    f.data_addr = DATA;
    f.slope_addr = DATA | 0x400;
    f.out_addr = OUT;
    // The four dimensions flatten to 1 x 2 x 4 x 5 = 40 elements, hence the same tile words as a
    // shape of {40}.
    f.shape = {1, 2, 4, 5};
    CommandRun run(0x100);
    prelu(run, f);
    CHECK(f.cmd_addr == (CMD | 0x100));
    CHECK(run.stream().words() == Words{0x301, CMD | 0x144, DATA, DATA | 0x400, 0, OUT, 0, 0x00100128, 0x00280028,
                                        0x28, 0x28, 0, 0, ONE, ONE, ONE, 0});
    // There is one slope per element here, not one per channel, so the slopes cost as much to read
    // as the data.
    CHECK(run.traffic().read[0] == 160);  // the data and the slopes, 40 elements each
    CHECK(run.traffic().write[2] == 80);
    PReluForm empty = f;
    // The check looks at each dimension, so a negative one is reported as such. The message says
    // Active, the command kind PReLU shares with the other activations.
    empty.shape = {2, -3};
    CHECK_FAILS_WITH(prelu(run, empty), ErrorKind::Assertion, "[ERROR] gen_op_cmd Active: shape [2, -3] has a negative dimension");
}

TEST_CASE("batch norm: proc 8, three inputs, header layout B") {
    BatchNormForm f;
    f.data0_addr = DATA;
    f.data1_addr = DATA | 0x400;
    f.data2_addr = DATA | 0x800;
    f.out_addr = OUT;
    f.shape = {10, 40};
    CommandRun run(0x100);
    batch_norm(run, f, Settings{});
    // The third input adds its address and a fourth scale, but the header word stays 0x301, as
    // with two inputs.
    CHECK(run.stream().words() == Words{0x301, CMD | 0x144, DATA, DATA | 0x400, DATA | 0x800, OUT, 0x00000008,
                                        0x00100A28, 0x00280028, 0x190, 0x190, 0, 0, ONE, ONE, ONE, ONE});
    // The tensor is 10 x 40 elements, 800 bytes; the other two inputs are vectors of one element
    // per channel, 80 bytes each.
    CHECK(run.traffic().read[0] == 800 + 80 + 80);
}

TEST_CASE("element-wise forms are held to the entry checks") {
    ScalarForm f;
    f.calc_type = "Add";
    f.shape = {4, -1};
    CommandRun run(0);
    CHECK_FAILS_WITH(tensor_scalar(run, f), ErrorKind::Assertion,
                     "[ERROR] gen_op_cmd TensorScalar: shape [4, -1] has a negative dimension");
    BatchNormForm bn;
    bn.shape = {4};
    // The shape is valid here, so the negative start address is the only thing left to refuse; the
    // message shows it as the plain offset, without the command space's bits.
    CommandRun unplaced(-8);
    CHECK_FAILS_WITH(batch_norm(unplaced, bn, Settings{}), ErrorKind::Assertion,
                     "[ERROR] gen_op_cmd BN: cmd_addr -8 is negative");
}
