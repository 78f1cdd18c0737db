"""Builds the package: the cffi module over libmarrowvale_c, with the library
copied in beside it so that the installed package needs nothing else, and the
modules generate.py writes from the library's statuses and records.

MARROWVALE_C_INCLUDE_DIR and MARROWVALE_C_LIBRARY_DIR name the header folder
and the built library's folder; by default, those of this checkout's release
build (make python builds it). build_native.py reads them from here.
"""
import os
import re
import shutil
import subprocess
import sys

from setuptools import setup
from setuptools.command.build_ext import build_ext
from setuptools.command.build_py import build_py

HERE = os.path.dirname(os.path.abspath(__file__))
# The checkout this folder belongs to; scripts/install-python names it when it
# builds from a copy.
REPO = os.environ.get("MARROWVALE_REPO", os.path.dirname(HERE))
INCLUDE_DIR = os.environ.setdefault("MARROWVALE_C_INCLUDE_DIR",
                                    os.path.join(REPO, "libs", "marrowvale-c", "include"))
LIBRARY_DIR = os.environ.setdefault("MARROWVALE_C_LIBRARY_DIR",
                                    os.path.join(REPO, "build", "release", "libs", "marrowvale-c"))
LIBRARY = os.path.join(LIBRARY_DIR, "libmarrowvale_c.so")


def version():
    with open(os.path.join(INCLUDE_DIR, "marrowvale", "marrowvale.h"), encoding="utf-8") as f:
        header = f.read()
    parts = [re.search(rf"#define MV_VERSION_{p} (\d+)", header).group(1)
             for p in ("MAJOR", "MINOR", "PATCH")]
    return ".".join(parts)


def soname(library):
    dump = subprocess.run(["objdump", "-p", library], check=True, capture_output=True, text=True)
    found = re.search(r"^\s*SONAME\s+(\S+)", dump.stdout, re.M)
    if not found:
        raise SystemExit(f"setup.py: {library} has no SONAME")
    return found.group(1)


def built_library():
    if not os.path.exists(LIBRARY):
        raise SystemExit(f"setup.py: {LIBRARY} is missing: build the C interface first "
                         "(make python does), or set MARROWVALE_C_LIBRARY_DIR")
    return LIBRARY


def generate_sources():
    """Writes the modules that restate the library's statuses and records (see generate.py)."""
    sys.path.insert(0, HERE)
    import generate
    generate.write(os.path.join(REPO, "libs", "marrowvale-c", "src", "statuses.def"),
                   built_library(), os.path.join(HERE, "marrowvale"))


class BuildWithGenerated(build_py):
    def run(self):
        generate_sources()
        super().run()


class BuildWithLibrary(build_ext):
    """Builds the extension, then copies the library it links to beside it,
    under the name the extension asks the loader for."""

    def run(self):
        library = built_library()
        if self.inplace:
            generate_sources()
        super().run()
        name = soname(library)
        for target in {self.build_lib, HERE if self.inplace else None} - {None}:
            shutil.copyfile(library, os.path.join(target, "marrowvale", name))


setup(
    version=version(),
    packages=["marrowvale"],
    package_data={"marrowvale": ["py.typed"]},
    cffi_modules=["build_native.py:ffibuilder"],
    cmdclass={"build_py": BuildWithGenerated, "build_ext": BuildWithLibrary},
    zip_safe=False,
)
