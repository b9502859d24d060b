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


class FakeOp:
    """A host operator with the fields and hooks the driver reads: the smallest fixture
    that shows what a pass does with them."""
    UID = 1000

    def __init__(self, name, type="Fake", inputs=(), size=0, tmp_size=0, io_type="", prepared=False, ref_mode=None,
                 fmt="fp16", values=(), ro_size=0, ro_values=(), weights=0, flops=0, resident=False):
        from npu_compiler.d180.reference_tracker import RefMode
        FakeOp.UID += 1
        self.uid, self.name, self.type = FakeOp.UID, name, type
        self.input_ops, self.output_ops = list(inputs), []
        for i in self.input_ops:
            i.output_ops.append(self)
        self.size, self.tmp_size, self.io_type, self.is_content_prepared = size, tmp_size, io_type, prepared
        self.ref_mode = RefMode.NoRef if ref_mode is None else ref_mode
        self.format, self.hard_value, self.ro_size, self.ro_hard_value = fmt, list(values), ro_size, list(ro_values)
        self.is_resident, self.weights, self.flops = resident, weights, flops
        self.data_addr = self.tmp_addr = self.ro_addr = self.cmd_addr = -1
        self.mcu_struct_addr = self.mcu_type_id = -1
        self.ref_addr_offset, self.cache_size, self.act_table_size, self.bits = 0, 0, 0, 16
        self.shape, self.cmd, self.cmd_type = [1], [], []

    def get_weights_num(self):
        return self.weights

    def get_flops(self):
        return self.flops

    def acquire_mcu_struct_content(self):
        return "", ""

    def write_op_cmd(self):
        pass

    def __repr__(self):
        return "FakeOp(%s)" % self.name


@pytest.fixture
def fake_op():
    return FakeOp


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
