"""Writes the example TorchScript model bundled with the package, traced with torch's own API.

    python tools/make_example_torch_model.py [output directory]

A module of node kinds the PyTorch path compiles: its forward takes one tensor "x" of
shape [1, 16, 8, 8] (channels first), detaches it, passes it through a dropout in
evaluation mode, and returns it channels last, `x.permute(0, 2, 3, 1).contiguous()`. It is
traced in evaluation mode (the dropout is then recorded with train=False) and saved as
example_model.pt, without what ties the file to the machine that made it: torch writes
beside each code file a debug record of the source lines it was traced from (absolute
paths of this tree and of the Python installation) and a serialization id that differs
on every save. The archive is written again without the debug records (torch loads a
model without them) and with an id derived from its contents, so that two runs give the
same bytes. Compile it with

    npuc --model npu_compiler/examples/example_model.pt --input x=1,16,8,8 -o model.bin
"""

import hashlib
import io
import os
import sys
import tempfile
import warnings
import zipfile

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_DIR = os.path.join(HERE, "..", "npu_compiler", "examples")
INPUT_SHAPE = [1, 16, 8, 8]


class ChannelsLast(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.dropout = torch.nn.Dropout(0.1)

    def forward(self, x):
        return self.dropout(x.detach()).permute(0, 2, 3, 1).contiguous()


def traced_model():
    torch.manual_seed(2026)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # tracing warns that it is deprecated in favour of export
        return torch.jit.trace(ChannelsLast().eval(), torch.randn(*INPUT_SHAPE))


def without_build_records(archive_bytes):
    """The TorchScript archive `archive_bytes` without its code files' debug records, its
    serialization id the digest of the records it keeps; members in torch's order, each
    stored as torch stored it, with one fixed time stamp."""
    kept = []
    with zipfile.ZipFile(io.BytesIO(archive_bytes)) as archive:
        for info in archive.infolist():
            if info.filename.endswith(".debug_pkl"):
                continue
            kept.append((info.filename, info.compress_type, archive.read(info)))
    digest = hashlib.sha256()
    for name, _, data in kept:
        if not name.endswith("/.data/serialization_id"):
            digest.update(name.encode() + b"\0" + data)
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as archive:
        for name, compression, data in kept:
            if name.endswith("/.data/serialization_id"):
                data = str(int(digest.hexdigest()[:32], 16)).encode()
            info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            info.compress_type = compression
            info.external_attr = 0o644 << 16
            archive.writestr(info, data)
    return out.getvalue()


def main(argv):
    out_dir = argv[1] if len(argv) > 1 else DEFAULT_DIR
    path = os.path.join(out_dir, "example_model.pt")
    # saved under its own name first: torch names the archive's folder after the file
    with tempfile.TemporaryDirectory() as work:
        first = os.path.join(work, "example_model.pt")
        traced_model().save(first)
        with open(first, "rb") as f:
            archive = f.read()
    with open(path, "wb") as f:
        f.write(without_build_records(archive))
    print("wrote %s" % os.path.normpath(path))


if __name__ == "__main__":
    main(sys.argv)
