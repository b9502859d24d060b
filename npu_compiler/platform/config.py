"""Stands in for the outside configuration module `config` that supplies `Config`.

One `Config` serves every generation (``npu_compiler.<gen>.config`` all resolve
here), so the settings a user gives apply to every module of a compile. Modules
read some settings when they are imported: fill `Config` before importing them.
"""

import contextlib
import copy
import ctypes
import operator
import os

from npu_compiler.platform.settings_table import BY_NAME, COMPILES, SETTINGS, readers, reads


class Config:
    """Compiler settings: upper-case class attributes, each a row of the settings table
    (settings_table.SETTINGS), which gives its kind, the values it takes, the compiles that
    read it and its default, set below."""

    # element type of the fp16 buffers handed to native code (no setting: a ctypes type)
    CTYPES_FLOAT = ctypes.c_uint16


for _row in SETTINGS:
    setattr(Config, _row.name, copy.deepcopy(_row.default))
del _row


def _settable(name):
    return name.isupper() and not name.startswith("_") and hasattr(Config, name) \
        and not isinstance(getattr(Config, name), type)


# Bounds of one setting's value, checked before the value is formatted, copied or converted:
# YAML aliases let a file of a few hundred bytes describe a value of billions of items.
MAX_SETTING_ITEMS = 100000   # items of a value, counted as often as aliases repeat them
MAX_SETTING_DEPTH = 16       # levels of lists and mappings inside one another
SHOWN_TEXT = 60              # characters of a value an error line shows

# Settings of operation or weight names (lists, and mappings of a name to a value each).
NAME_LISTS = tuple(row.name for row in SETTINGS if row.kind == "names")
NAME_MAPS = tuple(row.name for row in SETTINGS if row.kind == "table")


class _TooLarge(Exception):
    pass


def _expanded_size(value):
    """Items and nesting depth of `value` as if every alias were written out; a value
    that holds itself, exceeds MAX_SETTING_ITEMS or nests past MAX_SETTING_DEPTH raises
    _TooLarge with the reason. Each distinct container is measured once."""
    sizes = {}
    open_ids = set()

    def measure(v, depth):
        if isinstance(v, (list, tuple, dict)):
            if depth >= MAX_SETTING_DEPTH:
                raise _TooLarge("nests more than %d levels deep" % MAX_SETTING_DEPTH)
            key = id(v)
            if key in open_ids:
                raise _TooLarge("holds itself (a recursive alias)")
            if key in sizes:
                items, below = sizes[key]
                if depth + below >= MAX_SETTING_DEPTH:
                    raise _TooLarge("nests more than %d levels deep" % MAX_SETTING_DEPTH)
                return items, below
            open_ids.add(key)
            parts = list(v.items()) if isinstance(v, dict) else [(None, x) for x in v]
            items, below = 1, 0
            for k, x in parts:
                n, d = measure(x, depth + 1)
                items += n + (k is not None)
                below = max(below, d + 1)
                if items > MAX_SETTING_ITEMS:
                    raise _TooLarge("expands to more than %d items" % MAX_SETTING_ITEMS)
            open_ids.discard(key)
            sizes[key] = (items, below)
            return items, below
        return 1, 0

    return measure(value, 0)[0]


def _shown(value):
    """A short text of a value whose size is known to be bounded, for an error line."""
    text = repr(value)
    return text if len(text) <= SHOWN_TEXT else text[:SHOWN_TEXT - 3] + "..."


def _number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _entry_fault(name, key, entry):
    """What is wrong with one entry of a setting of names, or None."""
    if not isinstance(key, str):
        return "has the name %s, which is not text" % _shown(key)
    # INPUT_OPS shapes are checked against the graph by the command line.
    if name == "PRUNE_OPS_RATIO":
        if not _number(entry) or not 0 <= entry <= 100:
            return "gives %s the share %s, not a percentage from 0 to 100" % (_shown(key), _shown(entry))
    elif name == "WEIGHT_MIN_MAX":
        if not isinstance(entry, (list, tuple)) or len(entry) != 2 or not all(_number(x) for x in entry):
            return "gives %s the range %s, not [min, max]" % (_shown(key), _shown(entry))
    return None


# How a setting is written in a settings file, shown with a wrong one: the settings whose
# values have a form of their own, then one line per kind of default.
EXAMPLE_VALUES = {"INPUT_OPS": "{x: [1, 8, 8, 16]}", "OUTPUT_OPS": "[Identity]", "PRUNE_OPS_RATIO": "{conv1: 50}",
                  "WEIGHT_MIN_MAX": "{conv1/filter: [-1.5, 1.5]}", "CONFIG_DIR": "models",
                  "MODEL_FILE": "frozen.pb", "OUTPUT_FILE": "model.bin", "IN_FEATS_FILE": "feats.csv",
                  "MODEL_INFO": "\"my model, version 2\"", "C_CODE_PREFIX": "net_"}
EXAMPLE_OF_KIND = ((bool, "true"), (dict, "{name: value}"), ((list, tuple), "[name]"), (str, "text"))


def _example(name):
    """`NAME: value` as a settings file writes a value of the setting's form (a number's
    own default)."""
    if name in EXAMPLE_VALUES:
        return "%s: %s" % (name, EXAMPLE_VALUES[name])
    if name in NAME_LISTS:
        return "%s: [conv1, conv2]" % name
    default = BY_NAME[name].default
    if _number(default) or BY_NAME[name].kind == "choice":
        return "%s: %s" % (name, yaml_word(default))
    for kind, value in EXAMPLE_OF_KIND:
        if isinstance(default, kind):
            return "%s: %s" % (name, value)
    return None


def _with_example(name, fault):
    example = _example(name)
    return fault if example is None else "%s; for example %s" % (fault, example)


def _value_fault(name, value):
    """What is wrong with the value of setting `name`, or None; the value's size is bounded."""
    row = BY_NAME[name]
    default = getattr(Config, name)
    # A setting whose default is None takes a value of its kind or none; the others keep
    # their kind (an empty YAML value, None, would leave a list or a number the compile
    # cannot read).
    if default is not None and not _same_kind(default, value):
        return _with_example(name, "must be of type %s, got %s" % (type(default).__name__, _shown(value)))
    limit = _limit_fault(row, value)
    if limit:
        return _with_example(name, limit)
    if name in NAME_LISTS and isinstance(value, (list, tuple)):
        for entry in value:
            if not isinstance(entry, str):
                return _with_example(name, "must list names, got %s" % _shown(entry))
    if name in NAME_MAPS and isinstance(value, dict):
        for key, entry in value.items():
            fault = _entry_fault(name, key, entry)
            if fault:
                return fault
    wide = _past_64_bits(value)
    if wide is not None:  # the compiler holds its numbers in 64 bits
        return "holds %s, past what a 64-bit integer holds" % _shown(wide)
    return None


def yaml_word(value):
    """A value as a settings file writes it: true, false, null, a number or a text."""
    if isinstance(value, bool):
        return "true" if value else "false"
    if value is None:
        return "null"
    return str(value)


def _one_of(values):
    words = [yaml_word(v) for v in values]
    return words[0] if len(words) == 1 else "one of %s or %s" % (", ".join(words[:-1]), words[-1])


def takes(row):
    """What setting `row` takes, in words: "true or false", "a whole number from 1 to 255",
    "one of LINEAR, TRIANGLE or GAUSSIAN"."""
    if row.kind == "switch":
        return "true or false" + (" (or null)" if row.default is None else "")
    if row.kind == "count":
        low, high = row.limits
        return "a whole number from %d" % low + ("" if high >= 1 << 62 else " to %d" % high)
    if row.kind == "choice":
        return _one_of(row.limits)
    return None


def _whole_number(value):
    """`value` as a whole number, where it is one (an int, or what Python takes as one through
    its __index__, as a host's counter or a numpy integer), or None; a bool is a switch."""
    if isinstance(value, bool):
        return None
    if isinstance(value, int):
        return value
    try:
        return operator.index(value)
    except TypeError:
        return None


def _limit_fault(row, value):
    """What is wrong with `value` against its row's kind and limits, or None."""
    if row.kind == "switch":
        inside = isinstance(value, bool) or (value is None and row.default is None)
    elif row.kind == "count":
        whole = _whole_number(value)
        inside = whole is not None and row.limits[0] <= whole <= row.limits[1]
    elif row.kind == "choice":
        inside = any(type(value) is type(v) and value == v for v in row.limits)
    else:
        return None
    return None if inside else "must be %s, got %s" % (takes(row), _shown(value))


# A compile never mixes the Softmax MCU form with the fused NPU form: the flag is a boolean.
ACT_FUNC_USE_NPU_FAULT = "[ERROR] Config.ACT_FUNC_USE_NPU must be true or false"


# The compiles a setting is read by, by their names in the warnings.
COMPILE_WORDS = {"v120": "this v120 compile", "d180": "this d180 compile", "d100": "this d100 compile",
                 "torch": "this PyTorch compile"}


def scope_words(row):
    """The compiles that read setting `row`, in words: "the d100 target alone", "the v120
    and d180 targets and the PyTorch path", "no compile"."""
    targets = [c for c in readers(row) if c != "torch"]
    parts = []
    if targets:
        parts.append("the %s target%s" % (" and ".join([", ".join(targets[:-1]), targets[-1]] if len(targets) > 1
                                                       else targets), "s" if len(targets) > 1 else ""))
    if reads(row, "torch"):
        parts.append("the PyTorch path")
    if not parts:
        refusing = [c for c in COMPILES if c in row.refused]
        names = ["the PyTorch path" if c == "torch" else c for c in refusing]
        return "no compile" + (" (%s refuse%s it)" % (" and ".join(names), "s" if len(names) == 1 else "")
                               if refusing else "")
    return parts[0] + " alone" if len(parts) == 1 and len(targets) <= 1 else " and ".join(parts)


# A setting the compile does not read, of another target or front end, or of none: the
# settings that one compile alone reads, by that compile (a view of the settings table).
SETTING_SCOPES = {row.name: readers(row) for row in SETTINGS}


def _differs(name, value):
    return value != BY_NAME[name].default or type(value) is not type(BY_NAME[name].default)


def foreign_setting_lines(given, compile_kind):
    """A "[WARN] " line for each setting of `given` ((name, source) pairs) given a value
    other than its default that a compile of `compile_kind` (one of COMPILES) does not
    read (and does not refuse)."""
    lines = []
    for name, source in given:
        row = BY_NAME.get(name)
        if row is None or compile_kind in row.refused:
            continue
        if row.kind != "derived" and (reads(row, compile_kind) or not _differs(name, getattr(Config, name))):
            continue
        if row.kind == "derived":
            lines.append("[WARN] setting %s in %s is written by the compile itself: the value given changes nothing "
                         "in %s" % (name, source, COMPILE_WORDS[compile_kind]))
        else:
            lines.append("[WARN] setting %s in %s is read by %s: it changes nothing in %s"
                         % (name, source, scope_words(row), COMPILE_WORDS[compile_kind]))
    return lines


def refused_setting_line(compile_kind, config=None):
    """The "[ERROR] " line of the first setting of `config` (Config) whose value other than
    its default the compile of `compile_kind` cannot carry out, or None."""
    config = Config if config is None else config
    for row in SETTINGS:
        reason = row.refused.get(compile_kind)
        if reason is None:  # carried out, or refused by the compile's own code
            continue
        value = getattr(config, row.name, row.default)
        if _differs(row.name, value):
            return "[ERROR] setting %s is %s, but %s: %s takes %s" % (
                row.name, yaml_word(value), reason, COMPILE_WORDS[compile_kind], yaml_word(row.default))
    return None


def setting_faults(config=None, kinds=("switch", "count", "choice")):
    """The "[ERROR] " line of the first setting of `config` (Config), among the rows of
    `kinds`, whose value its row refuses, or None: what a compile checks when Config was set
    directly, not through apply_settings."""
    config = Config if config is None else config
    for row in SETTINGS:
        # the element size has its own check at every driver's entry, which says why
        if row.kind == "derived" or row.name == "FLOAT_SIZE" or not hasattr(config, row.name):
            continue
        value = getattr(config, row.name)
        if row.kind in kinds:
            fault = _limit_fault(row, value)
            if fault:
                return "[ERROR] Config.%s %s" % (row.name, fault)
    return None


def apply_settings(settings, source="settings"):
    """Copies a mapping of upper-case setting names onto `Config`; returns the (name,
    source) pairs it set.

    Unknown names and values of the wrong kind or size are refused before anything is set.
    """
    if settings is None:
        return []
    if not isinstance(settings, dict):
        raise ValueError("[ERROR] %s must be a mapping of setting names to values" % source)
    for name, value in settings.items():
        if not isinstance(name, str) or not _settable(name):
            raise ValueError("[ERROR] unknown setting %s in %s" % (_shown(name), source))
        try:
            _expanded_size(value)
        except _TooLarge as e:
            raise ValueError("[ERROR] setting %s in %s %s" % (name, source, e))
        if name == "ACT_FUNC_USE_NPU" and not isinstance(value, bool):
            raise ValueError(ACT_FUNC_USE_NPU_FAULT)
        fault = _value_fault(name, value)
        if fault:
            raise ValueError("[ERROR] setting %s in %s %s" % (name, source, fault))
    for name, value in settings.items():
        setattr(Config, name, value)
    return [(name, source) for name in settings]


def _past_64_bits(value):
    """The first integer within `value` (its lists and mappings too) past a signed 64-bit
    integer, or None."""
    if isinstance(value, int) and not isinstance(value, bool):
        return value if not -(1 << 63) <= value < 1 << 63 else None
    if isinstance(value, dict):
        value = list(value.values())
    if isinstance(value, (list, tuple)):
        for v in value:
            found = _past_64_bits(v)
            if found is not None:
                return found
    return None


def _same_kind(default, value):
    # a boolean setting takes YAML's true and false alone: a number (FUSE_BN: 3) is no answer
    if isinstance(default, bool):
        return isinstance(value, bool)
    if isinstance(default, (int, float)):
        return isinstance(value, (int, float)) and not isinstance(value, bool)
    if isinstance(default, (list, tuple)):
        return isinstance(value, (list, tuple))
    return isinstance(value, type(default))


def _yaml_fault(error):
    """One line for a YAML error: where it is and what is wrong."""
    mark = getattr(error, "problem_mark", None)
    where = "line %d, column %d: " % (mark.line + 1, mark.column + 1) if mark is not None else ""
    problem = getattr(error, "problem", None) or str(error).splitlines()[0]
    context = getattr(error, "context", None)
    return where + problem + (" (%s)" % context if context else "")


UTF8_BOM = b"\xef\xbb\xbf"


def read_text(path, what):
    """The text of the file at `path` that the user gave as `what` ("settings file"): UTF-8, a
    byte order mark before it taken as UTF-8 takes it (not as a character of the text); a byte
    that is no UTF-8 refused in one line naming the file and its offset; one that cannot be
    read is refused naming it and why. The compiler's own reader of the files it reads line by
    line (a feature file: cpp/common/text_file.hpp) reads by the same rules, in the same words."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise ValueError("[ERROR] cannot read %s %s: %s" % (what, path, e.strerror or e)) from None
    start = len(UTF8_BOM) if data.startswith(UTF8_BOM) else 0
    try:
        return data[start:].decode("utf-8")
    except UnicodeDecodeError as e:
        at = start + e.start
        raise ValueError("[ERROR] %s %s is not UTF-8 text: byte 0x%02x at offset %d" % (what, path, data[at], at))


class _WideInteger(int):
    """An integer a settings file writes with more digits than any setting holds: it stands
    past the 64-bit range with its sign, and shows the digits written (Python converts no
    text of more than 4,300 digits, and a conversion of fewer would take time for nothing)."""

    def __new__(cls, text):
        value = super().__new__(cls, -(1 << 64) if text.lstrip().startswith("-") else 1 << 64)
        value.text = text
        return value

    def __repr__(self):
        return self.text


# More digits than a 64-bit integer has: such an integer is not converted.
WIDE_INTEGER_DIGITS = 40


def _settings_loader():
    """YAML's safe loader, with integers of more digits than any setting holds kept as
    _WideInteger: refused by the settings' own 64-bit check, in its words."""
    import yaml

    class SettingsLoader(yaml.SafeLoader):
        def construct_yaml_int(self, node):
            text = self.construct_scalar(node)
            if sum(c.isdigit() for c in text) > WIDE_INTEGER_DIGITS:
                return _WideInteger(text)
            return super().construct_yaml_int(node)

    SettingsLoader.add_constructor("tag:yaml.org,2002:int", SettingsLoader.construct_yaml_int)
    return SettingsLoader


def load_settings(path):
    """Reads a YAML file of settings and applies it to `Config`; returns the (name, source)
    pairs it set. The YAML reader is imported here: a compile given no settings file never
    loads it."""
    import yaml

    text = read_text(path, "settings file")
    try:
        settings = yaml.load(text, Loader=_settings_loader())
    except yaml.YAMLError as e:
        raise ValueError("[ERROR] settings file %s: %s" % (path, " ".join(_yaml_fault(e).split())))
    except RecursionError:
        raise ValueError("[ERROR] settings file %s nests its values too deep to read" % path)
    return apply_settings(_paths_in_settings_folder(settings, path), source=path)


# The settings that name a file or a folder, by the table (MODEL_FILE is read in CONFIG_DIR).
PATH_SETTINGS = tuple(s.name for s in SETTINGS if s.kind == "path" and s.name != "MODEL_FILE")


def _paths_in_settings_folder(settings, path):
    """The settings with each relative path they give read in the settings file's own folder,
    not in the working directory, so that one settings file means the same files from any
    folder: CONFIG_DIR (the settings file's folder itself when MODEL_FILE is given without
    one), IN_FEATS_FILE, OUTPUT_FILE, SAVE_HIST_DIR. A value that is no text is left to the
    settings' checks."""
    if not isinstance(settings, dict):
        return settings
    folder = os.path.dirname(os.path.abspath(path))
    settings = dict(settings)
    if "MODEL_FILE" in settings and "CONFIG_DIR" not in settings:
        settings["CONFIG_DIR"] = folder
    for name in PATH_SETTINGS:
        value = settings.get(name)
        if isinstance(value, str) and (value or name == "CONFIG_DIR") and not os.path.isabs(value):
            settings[name] = os.path.normpath(os.path.join(folder, value))
    return settings


@contextlib.contextmanager
def kept_settings():
    """Every setting of `Config` as it stands on entry, put back on exit: what a compile in
    between sets (from a settings file, flags, or the graph) ends with it."""
    saved = {name: copy.deepcopy(value) if isinstance(value, (list, dict)) else value
             for name, value in vars(Config).items() if name.isupper() and not name.startswith("_")}
    try:
        yield
    finally:
        for name in [n for n in vars(Config) if n.isupper() and not n.startswith("_") and n not in saved]:
            delattr(Config, name)
        for name, value in saved.items():
            setattr(Config, name, value)


# How many names a refusal of a misspelt node name lists of those the graph has.
LISTED_NAMES = 12
# What the entries of a setting of node names name, as a refusal says it, for those that
# name what the model file holds (weights and operators are named by the compile, after
# its rewrites: a name of them is known once the compile has run).
NAMED_AS = {"input": "input of the graph", "output": "output of the model", "node": "node of the graph"}


def _quoted(name):
    return '"%s"' % name.encode("unicode_escape").decode("ascii").replace('"', '\\"')


def _listed(names):
    names = list(names)
    shown = ", ".join(_quoted(n) for n in names[:LISTED_NAMES])
    if len(names) > LISTED_NAMES:
        shown += ", ... (%d in all)" % len(names)
    return shown or "none"


def _graph_names(nodes, named_outputs):
    """By what a setting's entries name: the names of `nodes` (the model file's records,
    each with its name, op and inputs) it may give, and the words that list them."""
    nodes = list(nodes)
    everything = [n.name for n in nodes]
    if named_outputs:
        outputs = list(named_outputs)
    else:
        read = {i.lstrip("^").split(":")[0] for n in nodes for i in n.input}
        outputs = [n.name for n in nodes if n.name not in read and n.op not in ("NoOp", "Const", "Placeholder")]
    inputs = [n.name for n in nodes if n.op == "Placeholder"]
    return {"input": (inputs, "the graph's inputs (Placeholders) are"),
            "output": (outputs, "the model's outputs are"),
            "node": (everything, "its nodes are")}


def named_weights_read(config, compile_kind):
    """The settings of weight names (entries "weight") that a compile of `compile_kind`
    reads, each with the names it gives (a table's keys): [(setting, [names])]. The compile
    refuses a name none of its weights has once they are laid out."""
    named = []
    for row in SETTINGS:
        value = getattr(config, row.name, None)
        if row.entries == "weight" and value and reads(row, compile_kind):
            named.append((row.name, [n for n in value if isinstance(n, str)]))
    return named


def named_node_fault(config, nodes, named_inputs, named_outputs, sources, compile_kind):
    """The "[ERROR] " line of the first name of a setting of node names, among those the
    compile of `compile_kind` reads or refuses, that is none of the names its entries
    name in the model (`nodes`: the model file's node records), or None. `sources` names
    where each setting was given."""
    rows = [row for row in SETTINGS if row.entries in NAMED_AS and row.name not in ("INPUT_OPS", "OUTPUT_OPS")
            and (reads(row, compile_kind) or compile_kind in row.refused) and getattr(config, row.name, None)]
    if not rows:
        return None
    graph = _graph_names(nodes, named_outputs)
    for row in rows:
        value = getattr(config, row.name)
        known, words = graph[row.entries]
        known_set = set(known)
        unknown = [n for n in value if isinstance(n, str) and n not in known_set]
        if unknown:
            where = "%s in %s" % (row.name, sources[row.name]) if row.name in sources else row.name
            return "[ERROR] %s names no %s: %s; %s %s" % (where, NAMED_AS[row.entries], _listed(unknown), words,
                                                         _listed(known))
    return None
