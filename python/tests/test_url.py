"""Archives read over HTTP range requests from nginx on loopback."""
import socket
import subprocess
import time

import pytest

import marrowvale as mv

NGINX = "/usr/sbin/nginx"


@pytest.fixture(scope="module")
def served(tmp_path_factory, assets):
    """The sample archive under http://127.0.0.1:PORT/assets.mva."""
    root = tmp_path_factory.mktemp("root")
    (root / "assets.mva").write_bytes(assets.read_bytes())
    run = tmp_path_factory.mktemp("nginx")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    temp_paths = "".join(f"  {kind}_temp_path {run}/{kind};\n"
                         for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    (run / "nginx.conf").write_text(
        f"daemon off;\nmaster_process off;\npid {run}/nginx.pid;\nerror_log {run}/error.log;\n"
        f"events {{ worker_connections 64; }}\nhttp {{\n  access_log off;\n{temp_paths}"
        f"  server {{ listen 127.0.0.1:{port}; root {root}; }}\n}}\n")
    server = subprocess.Popen([NGINX, "-p", str(run), "-c", str(run / "nginx.conf"),
                               "-e", str(run / "startup.log")])
    try:
        deadline = time.monotonic() + 10
        while True:
            assert server.poll() is None, (run / "startup.log").read_text()
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                assert time.monotonic() < deadline, "nginx did not start"
                time.sleep(0.02)
        yield f"http://127.0.0.1:{port}"
    finally:
        server.terminate()
        server.wait(timeout=10)


def test_a_url_reads_as_the_file_does(served, assets):
    with mv.Archive(f"{served}/assets.mva") as remote, mv.Archive(assets) as local:
        assert remote.namespaces == local.namespaces
        assert list(remote.entries()) == list(local.entries())
        keys = [(e.namespace, e.file_id) for e in local.entries()]
        assert remote.read_many(keys) == local.read_many(keys)
        assert remote.decode("spells") == local.decode("spells")
    with mv.Repository([f"{served}/assets.mva", assets]) as r:
        assert r.layers == [f"{served}/assets.mva", str(assets)]
        assert {e.layer for e in r.entries()} == {0}


def test_a_missing_url_is_an_io_error_naming_it(served):
    url = f"{served}/missing.mva"
    with pytest.raises(mv.IoError) as raised:
        mv.Archive(url)
    assert url in str(raised.value)
