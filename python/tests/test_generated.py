"""The modules written when the package was built agree with the library it
loads: a class for every status of the header, named as mv_status_name spells
it, the record names and numbers the library lists, and both files exactly
what generate.py writes from them."""
import importlib.util
import pathlib

import marrowvale as mv
from marrowvale import _record_names, _statuses
from marrowvale._native import ffi, lib

PYTHON_DIR = pathlib.Path(__file__).resolve().parents[1]
STATUS_TABLE = PYTHON_DIR.parent / "libs" / "marrowvale-c" / "src" / "statuses.def"


def generator():
    found = importlib.util.spec_from_file_location("generate", PYTHON_DIR / "generate.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def listed_records():
    return [(ffi.string(lib.mv_record_name(i)).decode("ascii"), lib.mv_record_number(i))
            for i in range(lib.mv_record_count())]


def test_every_status_of_the_header_has_its_class():
    declared = ffi.typeof("mv_status").relements
    classes = {cls.status: cls for cls in _statuses.CLASSES}
    assert set(classes) == set(declared) - {"MV_OK"}
    for name, value in declared.items():
        assert ffi.string(lib.mv_status_name(value)).decode("ascii") == name
    for name, cls in classes.items():
        assert issubclass(cls, mv.Error) and cls.__doc__
        assert getattr(mv, cls.__name__) is cls and cls.__name__ in mv.__all__
        assert mv._errors.exception_for(declared[name], ffi.NULL).__class__ is cls


def test_record_names_are_the_librarys():
    records = listed_records()
    assert mv.RECORDS == tuple(name for name, _ in records)
    assert _record_names.RECORDS == dict(records)
    # The header names the numbers of the first records; later ones need no name.
    assert set(ffi.typeof("mv_record").relements.values()) <= {number for _, number in records}
    assert lib.mv_record_name(len(records)) == ffi.NULL
    assert lib.mv_record_number(len(records)) == 0


def test_the_installed_modules_are_what_the_generator_writes():
    gen = generator()
    assert pathlib.Path(_statuses.__file__).read_text(encoding="utf-8") == \
        gen.statuses_source(STATUS_TABLE.read_text(encoding="utf-8"))
    assert pathlib.Path(_record_names.__file__).read_text(encoding="utf-8") == \
        gen.records_source(listed_records())
