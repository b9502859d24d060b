"""The label table, the factory's choice of generator, and host generators overriding the C++ ones."""
import pytest

TYPES = ["Const", "Placeholder", "Conv2D", "Conv2DBiasAdd", "Conv2DBiasAddRelu", "DepthwiseConv2D",
         "DepthwiseConv2DBiasAdd", "DepthwiseConv2DBiasAddRelu", "Relu", "Sigmoid", "Tanh", "Selu", "Flatten",
         "Linear", "MatMul", "Permute", "Copy", "Reshape", "Squeeze", "UnSqueeze", "Concat", "Split", "SubSplit",
         "Add", "Mul", "Sub", "Div", "FusedSlice", "ReduceSum"]


def test_table_rows_are_the_generator_classes(gp):
    factory = gp.LabelGenFactory()
    assert factory.label_gen_instance is None
    assert list(factory.ops_label_gen_map) == TYPES
    for op_type, cls in factory.ops_label_gen_map.items():
        assert cls is getattr(gp, op_type + "LabelGen") and issubclass(cls, gp.DotLabelGen)


@pytest.mark.parametrize("op_type", TYPES)
def test_each_type_gets_a_fresh_generator_of_its_row(gp, op_type):
    factory = gp.LabelGenFactory()
    factory.set_label_gen(op_type)
    first = factory.label_gen_instance
    factory.set_label_gen(op_type)
    assert type(first) is getattr(gp, op_type + "LabelGen")
    assert type(factory.label_gen_instance) is type(first) and factory.label_gen_instance is not first


@pytest.mark.parametrize("op_type, cls", [
    ("Conv2d", "Conv2DBiasAddLabelGen"), ("Conv1d", "Conv2DBiasAddLabelGen"),
    ("TransposedConv2d", "Conv2DBiasAddLabelGen"), ("DepthwiseConv2d", "DepthwiseConv2DBiasAddLabelGen"),
    ("DepthwiseConv1d", "DepthwiseConv2DBiasAddLabelGen"), ("Fp16ToFp32", "CopyLabelGen"),
    ("MaxPool2d", "FrameLabelGen"), ("MatMulBiasAdd", "FrameLabelGen"), ("relu", "FrameLabelGen")])
def test_types_without_a_row(gp, op_type, cls):
    factory = gp.LabelGenFactory()
    factory.set_label_gen(op_type)
    assert type(factory.label_gen_instance) is getattr(gp, cls)


def test_a_type_without_a_fitting_row_gets_the_plain_frame(gp, op):
    pool = op("MaxPool2d", "pool", shape=[1, 8, 2, 2], q=6)
    factory = gp.LabelGenFactory()
    factory.set_label_gen(pool.op_type)
    assert factory.generate_label_info(pool) == ("{pool|MaxPool2d|shape:[1, 8, 2, 2]|LayoutRelate\nNS|6}", "Gray40")


def test_host_generators_override_through_the_factory(gp, op):
    relu = op("Relu", "r", shape=[2])

    class Framed(gp.ReluLabelGen):
        def generate_label_info(self, op):
            text, colour = super().generate_label_info(op)
            return text.upper(), "Gold"

    factory = gp.LabelGenFactory()
    factory.ops_label_gen_map["Relu"] = Framed
    factory.set_label_gen("Relu")
    assert factory.generate_label_info(relu) == ("{R|RELU|SHAPE:[2]|LAYOUTRELATE\nNS|3}", "Gold")
    pair = ("x", "y")
    factory.ops_label_gen_map["Conv2DBiasAdd"] = type("Fixed", (gp.DotLabelGen,),
                                                      {"generate_label_info": lambda self, op: pair})
    factory.set_label_gen("Conv2d")  # through the row the convolutions are drawn by
    assert factory.generate_label_info(relu) is pair


def test_base_and_unset_factory_refuse(gp, op):
    with pytest.raises(NotImplementedError):
        gp.DotLabelGen().generate_label_info(op("Relu", "r"))
    with pytest.raises(TypeError):
        gp.LabelGenFactory().generate_label_info(op("Relu", "r"))
