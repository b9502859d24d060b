"""Compiles run side by side across trees: one compile a process, each tree's interpreter
in turn (a virtual environment with that tree's package installed), in interleaved rounds,
so that a change of the machine's load reaches every tree and case alike.

    from tree_rounds import tree_rounds, median
    runs = tree_rounds(script, cases, pythons, rounds)

`script` is run as `python script --one <case args>` by each interpreter of `pythons` (a
child: the interpreter's own installed package, nothing of this tree put on its path), and
prints one JSON line last: {"seconds": ..., "stages": {stage: seconds}}. `runs[python][case]`
is the list of those records, a round each.
"""
import json
import subprocess
import sys


def median(values):
    return sorted(values)[len(values) // 2]


def tree_rounds(script, cases, pythons, rounds):
    runs = {py: {case: [] for case in cases} for py in pythons}
    for _ in range(rounds):
        for case in cases:
            for py in pythons:
                done = subprocess.run([py, script, "--one"] + [str(a) for a in case], capture_output=True, text=True)
                if done.returncode != 0:
                    raise SystemExit("%s %s: %s" % (py, case, done.stderr[-3000:]))
                runs[py][case].append(json.loads(done.stdout.strip().splitlines()[-1]))
    return runs


def print_side_by_side(runs, label, unit_count, unit):
    """Per tree and case the median seconds, the median of each stage, the seconds per unit,
    and the per-unit cost of the longest case against the shortest."""
    for py, cases in runs.items():
        print("%s:" % py)
        per = []
        for case, records in cases.items():
            seconds = median([r["seconds"] for r in records])
            stages = {k: median([r["stages"][k] for r in records]) for k in records[0]["stages"]}
            n = unit_count(case)
            per.append(seconds / n)
            print("  %s: %7.2f s, %6.2f ms per %s   stages: %s" % (
                label(case), seconds, 1e3 * seconds / n, unit, ", ".join("%s %.2f" % kv for kv in stages.items())))
        print("  per-%s cost, longest against shortest: %.2f" % (unit, per[-1] / per[0]), flush=True)
    sys.stdout.flush()
