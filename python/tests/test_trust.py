"""Trust: trust= on Archive and Repository opens only what a trusted key
signed, and no payload that does not match its signed hash is returned."""
import os
import subprocess

import pytest

import marrowvale as mv

PAYLOADS = {1: b"portal " * 300, 2: bytes(range(256)) * 3, 3: b"x"}


@pytest.fixture(scope="module")
def signed(tmp_path_factory, mva):
    """A key pair, an archive it signed and one without a signature."""
    root = tmp_path_factory.mktemp("trust")
    source = root / "portal"
    source.mkdir()
    for fid, data in PAYLOADS.items():
        (source / f"{fid:08X}").write_bytes(data)
    key = root / "k"
    subprocess.run([mva, "keygen", key], check=True, capture_output=True)
    subprocess.run([mva, "pack", root / "signed.mva", f"eor/portal={source}", "--sign", key, "--no-compress"],
                   check=True, capture_output=True)
    subprocess.run([mva, "pack", root / "plain.mva", f"eor/cell={source}"], check=True,
                   capture_output=True)
    return root, key.with_suffix(".pub")


def test_a_trusted_archive_reads_from_a_path_or_from_bytes(signed):
    root, pub = signed
    # The file holds a marker of its kind, then the key's 32 bytes.
    for trust in ([pub], [str(pub)], [pub.read_bytes()[-32:]]):
        with mv.Archive(root / "signed.mva", trust=trust) as a:
            for fid, data in PAYLOADS.items():
                assert a.read("eor/portal", fid) == data
        with mv.Archive((root / "signed.mva").read_bytes(), trust=trust) as a:
            assert a.read("eor/portal", 1) == PAYLOADS[1]


@pytest.mark.parametrize("archive, trust, message", [
    ("plain.mva", "pub", "not signed"),
    ("signed.mva", "other", "signed by an untrusted key"),
    ("signed.mva", "none", "signed by an untrusted key"),
])
def test_what_cannot_be_trusted_does_not_open(signed, mva, archive, trust, message):
    root, pub = signed
    stranger = root / "stranger"
    if not stranger.exists():
        subprocess.run([mva, "keygen", stranger], check=True, capture_output=True)
    keys = {"pub": [pub], "other": [stranger.with_suffix(".pub")], "none": []}[trust]
    with pytest.raises(mv.OtherError, match=message):
        mv.Archive(root / archive, trust=keys)


def test_a_substituted_payload_is_an_error_naming_it_while_others_read(signed, tmp_path):
    root, pub = signed
    data = bytearray((root / "signed.mva").read_bytes())
    # The raw payload of id 2 is stored as it is: find it and change one byte.
    at = bytes(data).index(PAYLOADS[2])
    data[at + 10] ^= 1
    with mv.Archive(bytes(data), trust=[pub]) as a:
        with pytest.raises(mv.CorruptionError, match="payload eor/portal:0x00000002"):
            a.read("eor/portal", 2)
        assert a.read("eor/portal", 1) == PAYLOADS[1]
        assert a.read("eor/portal", 3) == PAYLOADS[3]
    # Without trust the same bytes are served: only the signature catches it.
    with mv.Archive(bytes(data)) as a:
        assert a.read("eor/portal", 2) != PAYLOADS[2]


def test_a_repository_with_an_unsigned_layer_fails_naming_it(signed, tmp_path):
    root, pub = signed
    with mv.Repository([root / "signed.mva"], trust=[pub]) as r:
        assert r.read("eor/portal", 1) == PAYLOADS[1]
    with pytest.raises(mv.Error, match="plain.mva"):
        mv.Repository([root / "signed.mva", root / "plain.mva"], trust=[pub])


def test_a_key_of_the_wrong_size_is_refused(signed):
    root, _ = signed
    with pytest.raises(mv.InvalidArgumentError, match="32 bytes"):
        mv.Archive(root / "signed.mva", trust=[b"short"])


@pytest.mark.parametrize("kind", ["str", "path", "bytes"])
def test_one_key_given_where_a_list_of_keys_goes_is_refused(signed, monkeypatch, kind):
    root, pub = signed
    one = {"str": str(pub.name), "path": pub, "bytes": pub.read_bytes()}[kind]
    # In the key's folder the letters of "k.pub" name files too: "k" is the
    # secret key, which must never be read as a trusted one.
    monkeypatch.chdir(root)
    archive = root / "signed.mva"
    for opens in (lambda: mv.Archive(archive, trust=one),
                  lambda: mv.Repository([archive], trust=one)):
        with pytest.raises(TypeError, match=r"trust= takes a list of keys: trust=\[key\]"):
            opens()


@pytest.mark.parametrize("content, message", [
    (b"k" * 40, r"a public key file holds 36 bytes \(32 in files written before they carried a "
                r"marker\), this one 40"),
    (b"", "a public key file holds 36 bytes .*, this one 0"),
    (b"MVXK" + bytes(32), "not a key file: it starts with neither MVPK nor MVSK"),
    # The identity point: every made-up signature would verify under it.
    (b"MVPK\x01" + bytes(31), "not a public key to trust: it is the identity"),
    ("fifo", "a key file must be a regular file"),  # refused rather than waited on
    ("folder", "a key file must be a regular file"),
])
def test_a_key_file_of_the_wrong_size_or_kind_is_refused_naming_it(signed, tmp_path, content,
                                                                  message):
    root, _ = signed
    path = tmp_path / "bad.pub"
    if content == "fifo":
        os.mkfifo(path)
    elif content == "folder":
        path.mkdir()
    else:
        path.write_bytes(content)
    with pytest.raises(mv.PathError, match=f"bad.pub: {message}"):
        mv.Archive(root / "signed.mva", trust=[path])


def test_a_secret_key_given_as_a_trusted_key_is_named_as_one(signed, tmp_path):
    root, pub = signed
    secret = pub.with_suffix("")
    with pytest.raises(mv.PathError, match="this is a secret key, given where a public key goes"):
        mv.Archive(root / "signed.mva", trust=[secret])
    # A key file from before they carried a marker: its 32 bytes alone. Taken
    # as a public key it is a stranger's, but the archive names the mistake.
    legacy = tmp_path / "legacy"
    legacy.write_bytes(secret.read_bytes()[-32:])
    with pytest.raises(mv.OtherError, match="but the secret key .*legacy was given as a trusted"):
        mv.Archive(root / "signed.mva", trust=[legacy])
    # The same 32 bytes as the public key file's still read.
    old_pub = tmp_path / "old.pub"
    old_pub.write_bytes(pub.read_bytes()[-32:])
    with mv.Archive(root / "signed.mva", trust=[old_pub]) as a:
        assert a.read("eor/portal", 1) == PAYLOADS[1]


def test_a_key_of_small_order_is_refused_as_bytes(signed):
    root, _ = signed
    for key in (b"\x01" + bytes(31), bytes(32), b"\xec" + b"\xff" * 30 + b"\x7f"):
        with pytest.raises(mv.InvalidArgumentError, match="small order"):
            mv.Archive(root / "signed.mva", trust=[key])


def test_a_writer_and_an_updater_sign_with_the_key_given(signed, tmp_path):
    root, pub = signed
    key = pub.with_suffix("")
    with mv.Writer(tmp_path / "w.mva", sign=key) as w:
        w.add("eor/portal", 1, PAYLOADS[1])
    with mv.Archive(tmp_path / "w.mva", trust=[pub]) as a:
        assert a.read("eor/portal", 1) == PAYLOADS[1]
    # The updater signs an unsigned archive, then signs it again.
    (tmp_path / "u.mva").write_bytes((root / "plain.mva").read_bytes())
    for fid in (7, 8):
        with mv.Updater(tmp_path / "u.mva", sign=key) as u:
            u.add("eor/portal", fid, PAYLOADS[3])
        with mv.Archive(tmp_path / "u.mva", trust=[pub]) as a:
            assert a.read("eor/portal", fid) == PAYLOADS[3]
            assert a.read("eor/cell", 2) == PAYLOADS[2]
    # Without the key, an update leaves it unsigned.
    with mv.Updater(tmp_path / "u.mva") as u:
        u.remove("eor/portal", 7)
    with pytest.raises(mv.OtherError, match="not signed"):
        mv.Archive(tmp_path / "u.mva", trust=[pub])


def test_an_archive_changed_since_it_was_signed_is_not_signed_again(signed, tmp_path):
    root, pub = signed
    data = bytearray((root / "signed.mva").read_bytes())
    data[bytes(data).index(PAYLOADS[2]) + 10] ^= 1
    path = tmp_path / "changed.mva"
    path.write_bytes(bytes(data))
    with pytest.raises(mv.CorruptionError,
                       match="payload eor/portal:0x00000002 does not match its signed hash"):
        mv.Updater(path, sign=pub.with_suffix(""))
    assert path.read_bytes() == bytes(data)


def test_a_signing_key_that_is_not_one_is_refused_naming_it(signed, tmp_path):
    _, pub = signed
    for path in (tmp_path / "missing", pub):  # no file; a public key, readable by all
        with pytest.raises(mv.PathError, match=str(path)):
            mv.Writer(tmp_path / "w.mva", sign=path)
    assert not (tmp_path / "w.mva").exists()


def test_a_damaged_top_layer_fails_a_trusted_read_naming_it(signed, tmp_path, mva):
    """A window of the top layer that does not match its signed hash is an
    error naming that layer, never a reason to serve the layer below."""
    root, pub = signed
    key = pub.with_suffix("")
    layers = []
    for name, data in (("top", b"the top layer's payload"), ("below", b"the layer below")):
        folder = tmp_path / name
        folder.mkdir()
        (folder / "00000001").write_bytes(data)
        subprocess.run([mva, "pack", tmp_path / f"{name}.mva", f"eor/portal={folder}", "--sign",
                        key, "--no-compress"], check=True, capture_output=True)
        layers.append(tmp_path / f"{name}.mva")
    with mv.Repository(layers, trust=[pub]) as r:
        assert r.read("eor/portal", 1) == b"the top layer's payload"
    data = bytearray(layers[0].read_bytes())
    # The index record of id 1: its label, padded, then the id; its id changed.
    record = data.rindex(b"eor/portal".ljust(32, b"\0") + (1).to_bytes(4, "little"))
    data[record + 32] ^= 0x40
    layers[0].write_bytes(bytes(data))
    with mv.Repository(layers, trust=[pub]) as r:
        with pytest.raises(mv.CorruptionError, match="top.mva") as caught:
            r.read("eor/portal", 1)
        assert any("index window 0 of namespace eor/portal" in c for c in caught.value.causes)
    # Without trust nothing is checked, and the layer below answers, as documented.
    with mv.Repository(layers) as r:
        assert r.read("eor/portal", 1) == b"the layer below"


def test_verify_checks_the_entry_hashes_of_a_signed_archive_and_says_so(signed, tmp_path):
    root, pub = signed
    with mv.Archive(root / "signed.mva") as a:
        found = a.verify()
        assert found == []
        assert (found.entries, found.hashed, found.signature) == (3, 3, "unchecked")
        assert found.checks == ["structure", "decompression", "entry hashes"]
        assert found.payload_bytes == sum(map(len, PAYLOADS.values()))
    with mv.Archive(root / "signed.mva", trust=[pub]) as a:
        assert a.verify().checks[-1] == "signature"
    data = bytearray((root / "signed.mva").read_bytes())
    data[bytes(data).index(PAYLOADS[2]) + 5] ^= 1
    bad = tmp_path / "bad.mva"
    bad.write_bytes(bytes(data))
    with mv.Archive(bad) as a:
        [entry] = a.verify()
        assert (entry.namespace, entry.file_id) == ("eor/portal", 2)
        assert entry.message == "stored bytes do not match their signed hash"
    with mv.Archive(root / "plain.mva") as a:
        found = a.verify()
        assert (found.hashed, found.signature) == (0, "unsigned")
        assert found.checks == ["structure", "decompression"]
