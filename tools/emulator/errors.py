"""What a run can end in other than outputs."""


class Unsupported(Exception):
    """The image holds a command kind or field value the emulator does not run."""

    def __init__(self, kind, detail=""):
        super().__init__(f"{kind}: {detail}" if detail else kind)
        self.kind = kind
        self.detail = detail


class CommandLimit(Exception):
    """The run reached its command limit (a chain that never ends, or a longer one)."""

    def __init__(self, limit, addr):
        super().__init__(f"{limit} commands run, the next at 0x{addr:08x}")
        self.limit = limit
        self.addr = addr


class ImageFault(Exception):
    """The words name something no machine could run: an address outside the command
    region, a command cut off by the end of the stream."""
