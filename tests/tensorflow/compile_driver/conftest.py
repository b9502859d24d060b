import pytest

END_MARKER = 0x70000000  # the next address of the model's last command
PACKED = 0x20000  # bit 17 of word 0: the command has no next-address word


@pytest.fixture
def cd():
    import npu_compiler.d180.compile_driver as cd
    return cd


@pytest.fixture
def instr_gen():
    from npu_compiler.d180 import instr_gen
    return instr_gen


@pytest.fixture
def command_words(instr_gen):
    """Words of one command of a kind, as the generator's chain end counts them."""
    def words(kind):
        probe = list(range(1, 101))
        marked = instr_gen.set_last_cmd([kind], list(probe), True)
        return len(probe) - marked.index(END_MARKER) + 1
    return words


def make_fake_op_class():
    """A host subclass of the model's operator base with the fields and hooks the driver
    reads: the smallest fixture that shows what a pass does with them."""
    from npu_compiler.v120.reference_tracker import RefMode, ReferenceTracker
    from npu_compiler.v150.graphdef_layers import OpsBase

    class FakeOp(OpsBase):
        def __init__(self, name, type="Fake", inputs=(), size=0, tmp_size=0, io_type="", prepared=False,
                     ref_mode=None, fmt="fp16", values=(), ro_size=0, ro_values=(), weights=0, flops=0,
                     resident=False, target=None):
            super().__init__(name, {}, ReferenceTracker())
            self._type = type
            self.input_ops, self.output_ops = list(inputs), []
            for i in self.input_ops:
                i.output_ops.append(self)
            self.hard_value = list(values)
            self.size, self.tmp_size, self.io_type, self._is_content_prepared = size, tmp_size, io_type, prepared
            self.format, self.ro_size, self.ro_hard_value = fmt, ro_size, list(ro_values)
            self._is_resident, self.weights, self.flops = resident, weights, flops
            self._shape = [1]
            if target is not None:  # an alias forwards to its target
                self._reference_tracker.add_op(self, target)
            self.ref_mode = RefMode.NoRef if ref_mode is None else ref_mode

        def get_weights_num(self):
            return self.weights

        def get_flops(self):
            return self.flops

        def write_op_cmd(self):
            pass

        def __repr__(self):
            return "FakeOp(%s)" % self.name

    return FakeOp


@pytest.fixture(scope="session")
def fake_op():
    return make_fake_op_class()


@pytest.fixture
def driver_with(cd, config):
    """A driver whose list holds the given operators; Config's names emptied."""
    def make(ops, **settings):
        config.INPUT_OPS, config.OUTPUT_OPS, config.SORTED_INPUT_OPS = {}, [], []
        for k, v in settings.items():
            setattr(config, k, v)
        d = cd.CompileDriver()
        d._ops = list(ops)
        return d
    return make
