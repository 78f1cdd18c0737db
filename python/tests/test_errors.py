"""Errors: the class of each kind, the library's message exactly, the cause
chain, and the Python exceptions for arguments the library never sees."""
import errno

import pytest

import marrowvale as mv


def test_each_kind_has_its_class_and_the_library_message(assets, tmp_path):
    missing = tmp_path / "missing.mva"
    cases = [
        (lambda: mv.Archive(missing), mv.PathError, OSError,
         f"Failed to open file at {missing}: No such file or directory (os error 2)"),
        (lambda: mv.Archive(b"MVB" + bytes(40)), mv.InvalidMagicError, mv.Error,
         "Invalid magic for format: MVA"),
        (lambda: mv.Archive(assets).read("eor/portal", 0x0E000003), mv.NotFoundError, KeyError,
         "File ID 0E000003 not found in provider"),
        (lambda: mv.Archive(assets).read("", 1), mv.InvalidNamespaceError, ValueError,
         "Invalid namespace: namespace label cannot be empty"),
        (lambda: mv.Repository([assets]).decode("nothing"), mv.InvalidArgumentError, ValueError,
         "unknown record 'nothing': one of chargen, chatpose, kinematics, spells"),
    ]
    for call, cls, base, message in cases:
        with pytest.raises(cls) as raised:
            call()
        assert isinstance(raised.value, base) and isinstance(raised.value, mv.Error)
        assert str(raised.value) == message
        assert raised.value.status == cls.status


def test_os_errors_carry_errno_and_the_cause_chain(tmp_path):
    missing = tmp_path / "missing.mva"
    with pytest.raises(mv.PathError) as raised:
        mv.Archive(missing)
    assert raised.value.errno == errno.ENOENT
    # The I/O error's text ends the message already, so the chain repeats it not.
    assert raised.value.causes == []
    (tmp_path / "taken.mva").write_bytes(b"mine")
    with pytest.raises(mv.IoError) as raised:
        mv.Writer(tmp_path / "taken.mva")
    assert raised.value.errno == errno.EEXIST
    assert (tmp_path / "taken.mva").read_bytes() == b"mine"


@pytest.mark.parametrize("namespace, file_id, error", [
    ("eor/portal", -1, mv.InvalidArgumentError),
    ("eor/portal", 1 << 32, mv.InvalidArgumentError),
    ("eor/portal", "1", TypeError),
    ("eor/portal", 1.0, TypeError),
    ("eor/portal", True, TypeError),
    (b"eor/portal", 1, TypeError),
    (None, 1, TypeError),
    ("x" * 33, 1, mv.InvalidNamespaceError),
    ("eor\x00portal", 1, mv.InvalidNamespaceError),
    ("\udcff", 1, mv.InvalidNamespaceError),
])
def test_bad_keys_are_refused_everywhere(assets, tmp_path, namespace, file_id, error):
    with mv.Archive(assets) as a, mv.Repository([assets]) as r:
        for call in (a.read, a.entry, r.read, r.entry, lambda ns, i: (ns, i) in a,
                     lambda ns, i: (ns, i) in r,
                     lambda ns, i: a.read_many([("eor/portal", 0x0E000002), (ns, i)]),
                     lambda ns, i: r.read_many([("eor/portal", 0x0E000002), (ns, i)])):
            with pytest.raises(error):
                call(namespace, file_id)
    with mv.Writer(tmp_path / "w.mva") as w:
        with pytest.raises(error):
            w.add(namespace, file_id, b"data")


def test_wrong_shapes_are_type_errors(assets, tmp_path):
    with mv.Archive(assets) as a:
        for keys in ([("eor/portal",)], [("eor/portal", 1, 2)], ["eor/portal"], [1], 5):
            with pytest.raises(TypeError):
                a.read_many(keys)
        with pytest.raises(TypeError):
            "eor/portal" in a
    with pytest.raises(TypeError):
        mv.Archive(3.5)
    with mv.Writer(tmp_path / "w.mva") as w:
        for data in ("text", 12, None):
            with pytest.raises(TypeError):
                w.add("eor/portal", 1, data)
        with pytest.raises(TypeError):
            w.add("eor/portal", 1, b"", type_id="14")


def test_handles_used_after_their_block(assets, tmp_path):
    with mv.Archive(assets) as a:
        pass
    with mv.Repository([assets]) as r:
        pass
    with mv.Writer(tmp_path / "w.mva") as w:
        pass
    with mv.Updater(tmp_path / "w.mva") as u:
        pass
    calls = [lambda: a.read("eor/portal", 1), lambda: a.namespaces, lambda: list(a.entries()),
             lambda: a.read_many([]), lambda: r.read("eor/portal", 1), lambda: r.layers,
             lambda: r.read_many([]), lambda: ("eor/portal", 1) in r,
             lambda: r.entry("eor/portal", 1),
             lambda: r.decode("spells"), lambda: w.add("eor/portal", 1, b""),
             lambda: u.add("eor/portal", 1, b""), lambda: u.remove("eor/portal", 1),
             lambda: u.commit()]
    for call in calls:
        with pytest.raises(ValueError, match="closed"):
            call()
    w.close()  # a second close is harmless


def test_every_public_name_is_documented():
    for name in mv.__all__:
        value = getattr(mv, name)
        if callable(value):
            assert value.__doc__, name
    for cls in (mv.Archive, mv.Repository, mv.Writer, mv.Updater):
        for attr, value in vars(cls).items():
            if not attr.startswith("_"):
                assert getattr(value, "__doc__", None), f"{cls.__name__}.{attr}"
