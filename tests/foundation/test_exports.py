"""Every built extension module exports only its initialiser and imports under
its full dotted name."""

import importlib
import pathlib
import shutil
import subprocess

import pytest

SRC = pathlib.Path(__file__).resolve().parents[2] / "src"
MODULES = sorted(SRC.rglob("*.so"))


def dotted_name(path):
    rel = path.relative_to(SRC)
    return ".".join(rel.parent.parts + (rel.name.split(".")[0],))


def test_modules_were_built():
    assert MODULES, "no extension module under src/: run scripts/build.sh"


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm not available")
@pytest.mark.parametrize("path", MODULES, ids=dotted_name)
def test_only_initialiser_exported(path):
    out = subprocess.run(["nm", "-D", "--defined-only", str(path)],
                         check=True, capture_output=True, text=True).stdout
    symbols = {line.split()[-1] for line in out.splitlines() if line.strip()}
    name = dotted_name(path).rsplit(".", 1)[-1]
    assert symbols == {"PyInit_" + name}


@pytest.mark.parametrize("path", MODULES, ids=dotted_name)
def test_imports_under_dotted_name(path):
    mod = importlib.import_module(dotted_name(path))
    assert mod.__name__ == dotted_name(path)
