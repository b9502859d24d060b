"""Command-word packing rate of instr_gen, in C++ and through the Python entries.

    tools/build-inplace.sh && PYTHONPATH=$PWD python bench/instr_gen_pack.py

1. C++ loop: one million words of a mix of kinds (MCU, TIME, conv2d, fc, ds_conv2d,
   transpose and op commands, every field written through its table) packed in one call.
2. Python entry per command: gen_op_cmd("MCU"/"TIME") once per command, the result pair
   built for the host each time.
3. Python entry per field: CmdAssist.set_cmd_domain once per field of a conv2d command.
The difference between 1 and 2/3 is the cost of crossing into C++ per command or field.
"""

import time

import npu_compiler.d180.instr_gen as ig

WORDS = 1_000_000


def best_of(runs, fn):
    best = None
    for _ in range(runs):
        start = time.perf_counter()
        result = fn()
        elapsed = time.perf_counter() - start
        best = elapsed if best is None or elapsed < best else best
    return best, result


def main():
    # 1. C++ loop.
    wall, (commands, words, checksum, inner) = best_of(5, lambda: ig._pack_words(WORDS))
    print("C++ loop:            %9d words in %7d commands, %.4f s inside (%.1f M words/s), %.4f s per call"
          % (words, commands, inner, words / inner / 1e6, wall))

    # 2. Python entry per command.
    requests = [("MCU", {"cmd_addr": 64 * i, "mcu_struct_addr": 0x100, "mcu_type_id": 16}) if i % 2 else
                ("TIME", {"cmd_addr": 64 * i, "time_id": 4096 + i % 1000}) for i in range(100_000)]

    def per_command():
        n = 0
        for key, attrs in requests:
            n += len(ig.gen_op_cmd(key, attrs)[1])
        return n
    elapsed, n_words = best_of(3, per_command)
    print("gen_op_cmd per cmd:  %9d words in %7d commands, %.4f s (%.2f M words/s, %.2f us per command)"
          % (n_words, len(requests), elapsed, n_words / elapsed / 1e6, elapsed / len(requests) * 1e6))

    # 3. Python entry per field.
    table = ig.Conv2DCmd.CONV2D_CMD_LIST
    fields = [(name, (1 << (end - begin + 1)) - 1) for name, (_, (end, begin)) in table.items()]
    set_cmd_domain = ig.CmdAssist.set_cmd_domain
    n_cmds = 10_000

    def per_field():
        for _ in range(n_cmds):
            cmd = [0] * 12
            for name, value in fields:
                set_cmd_domain(table, name, value, cmd)
        return n_cmds * 12
    elapsed, n_words = best_of(3, per_field)
    calls = n_cmds * len(fields)
    print("set_cmd_domain/field:%9d words in %7d commands, %.4f s (%.2f M words/s, %.2f us per field)"
          % (n_words, n_cmds, elapsed, n_words / elapsed / 1e6, elapsed / calls * 1e6))


if __name__ == "__main__":
    main()
