"""Writes the package's modules that restate the library's lists, so that no
list of statuses or records is kept by hand in Python:

- marrowvale/_statuses.py: one exception class per status, from the C
  library's status table (libs/marrowvale-c/src/statuses.def), which the
  library's build checks against the header's enum;
- marrowvale/_record_names.py: the record names decode() takes, from the built
  library (mv_record_count, mv_record_name, mv_record_number).

setup.py runs it when the package is built; the package's tests check that
the installed files are what it writes from the library they load.

usage: generate.py STATUS_TABLE LIBRARY PACKAGE_DIR
"""
import ctypes
import os
import re
import sys
import textwrap

_ENTRY = re.compile(r'^MV_STATUS\((MV_[A-Z0-9_]+), "([^"]*)", "([^"]*)"\)$', re.M)


def status_entries(table_text):
    """(enumerator, bases, docstring) of each status but MV_OK, in the table's order."""
    return [(name, [b.strip() for b in bases.split(",") if b.strip()], doc)
            for name, bases, doc in _ENTRY.findall(table_text) if name != "MV_OK"]


def class_name(enumerator):
    """MV_E_NOT_FOUND: NotFoundError."""
    words = enumerator[len("MV_E_"):].split("_")
    return "".join(w.capitalize() for w in words) + "Error"


def _wrapped(prefix, names, suffix):
    text = prefix + ", ".join(names) + suffix
    return "\n".join(textwrap.wrap(text, 99, subsequent_indent=" " * len(prefix),
                                   break_on_hyphens=False))


def statuses_source(table_text):
    """The text of marrowvale/_statuses.py."""
    entries = status_entries(table_text)
    names = [class_name(e) for e, _, _ in entries]
    out = ['"""The exceptions of the package: one class per status of the library.\n\n'
           "Written by python/generate.py from libs/marrowvale-c/src/statuses.def when\n"
           'the package is built: change that table, not this file.\n"""',
           "from ._error_base import Error",
           "",
           _wrapped("__all__ = [", [f'"{n}"' for n in names], "]")]
    for name, (enumerator, bases, doc) in zip(names, entries):
        out += ["", "", f"class {name}({', '.join(['Error'] + bases)}):", f'    """{doc}"""', "",
                f'    status = "{enumerator}"']
    out += ["", "", "#: Every class above, in the order of the library's statuses.",
            _wrapped("CLASSES = (", names, ")")]
    return "\n".join(out) + "\n"


def records_source(records):
    """The text of marrowvale/_record_names.py from (name, number) pairs."""
    out = ['"""The records the library decodes, by the names `mva decode` gives them.\n\n'
           "Written by python/generate.py from the library's list when the package is\n"
           'built.\n"""',
           "",
           "#: Each record's name and its MV_RECORD_* number, in the library's order.",
           "RECORDS = {"]
    out += [f'    "{name}": {number},' for name, number in records]
    out += ["}"]
    return "\n".join(out) + "\n"


def library_records(library):
    """(name, number) of each record the library at path `library` decodes."""
    lib = ctypes.CDLL(library)
    lib.mv_record_count.restype = ctypes.c_size_t
    lib.mv_record_name.restype = ctypes.c_char_p
    lib.mv_record_name.argtypes = [ctypes.c_size_t]
    lib.mv_record_number.restype = ctypes.c_int
    lib.mv_record_number.argtypes = [ctypes.c_size_t]
    return [(lib.mv_record_name(i).decode("ascii"), lib.mv_record_number(i))
            for i in range(lib.mv_record_count())]


def write(status_table, library, package_dir):
    with open(status_table, encoding="utf-8") as f:
        statuses = statuses_source(f.read())
    for name, text in (("_statuses.py", statuses),
                       ("_record_names.py", records_source(library_records(library)))):
        with open(os.path.join(package_dir, name), "w", encoding="utf-8") as f:
            f.write(text)


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit("usage: generate.py STATUS_TABLE LIBRARY PACKAGE_DIR")
    write(*sys.argv[1:])
