"""python -m emulator IMAGE --input name=x.npy [--input ...] [--limit N] [--save DIR]"""
import argparse
import os
import sys

import numpy as np

from . import CommandLimit, Unsupported, run


def main(argv=None):
    p = argparse.ArgumentParser(prog="python -m emulator", description="Runs a packed image on the emulator.")
    p.add_argument("image", help="a .bin, a C form's .c/.h file, or its directory")
    p.add_argument("--input", action="append", default=[], metavar="NAME=FILE.npy",
                   help="an input by name or position (0, 1, ...) and its .npy file")
    p.add_argument("--limit", type=int, default=1_000_000, help="most commands to run")
    p.add_argument("--save", metavar="DIR", help="also write each output as DIR/<name>.npy")
    a = p.parse_args(argv)
    inputs = {}
    for item in a.input:
        name, sep, path = item.partition("=")
        if not sep:
            p.error(f"--input {item}: expected NAME=FILE.npy")
        inputs[int(name) if name.isdigit() else name] = np.load(path)
    try:
        outputs = run(a.image, inputs, limit=a.limit)
    except Unsupported as e:
        print(f"unsupported: {e}", file=sys.stderr)
        return 2
    except CommandLimit as e:
        print(f"command limit: {e}", file=sys.stderr)
        return 3
    np.set_printoptions(threshold=64, precision=5)
    for name, value in outputs.items():
        print(f"{name} {list(value.shape)}: {value}")
        if a.save:
            os.makedirs(a.save, exist_ok=True)
            np.save(os.path.join(a.save, f"{name}.npy"), value)
    return 0


if __name__ == "__main__":
    sys.exit(main())
