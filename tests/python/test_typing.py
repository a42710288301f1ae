"""The installed type stubs are those of the installed module, and the demo type-checks."""

import pathlib
import subprocess
import sys
import sysconfig

import pytest

import mirelcast

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_stubs_are_up_to_date(tmp_path):
    installed = pathlib.Path(sysconfig.get_paths()["platlib"]) / "mirelcast.pyi"
    package = pathlib.Path(sysconfig.get_paths()["purelib"]) / "mirelcast-stubs"
    assert installed.exists(), "mirelcast.pyi is not installed beside the module"
    fresh = tmp_path / "mirelcast.pyi"
    subprocess.run([sys.executable, "-m", "nanobind.stubgen", "-q", "-m", "mirelcast", "-o", str(fresh)], check=True)
    assert fresh.read_text() == installed.read_text(), "the installed stubs are out of date: reinstall the package"
    assert (package / "__init__.pyi").read_text() == installed.read_text()
    assert (package / "py.typed").exists()


def test_mypy_accepts_the_demo():
    pytest.importorskip("mypy")
    result = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", str(ROOT / "examples" / "demo.py")],
                            capture_output=True, text=True, cwd=ROOT.parent)
    assert result.returncode == 0, result.stdout + result.stderr
