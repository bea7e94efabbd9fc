"""Builds dotveil._dotveil by driving the repository's own CMake build.

The module binds the public library libdotveil (include/dotveil/, lib/),
which holds the core (image/, watermark/) compiled as everywhere else, with
the project's flags and its vector kernels. setuptools only runs CMake on
the repository this folder sits in and copies the module and the library it
builds to where the wheel wants them; the module finds the library beside
itself.

    python3 -m venv --system-site-packages v
    v/bin/pip install --no-build-isolation ./python

Settings from the environment:
    CMAKE_BUILD_PARALLEL_LEVEL  jobs for the build (default: one per core)
    DOTVEIL_PYTHON_BUILD_TYPE   CMake build type (default: Release)
    DOTVEIL_PYTHON_BUILD_DIR    the CMake build folder, kept between builds
                                (default: under setuptools' temporary folder)
"""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent


def project_version() -> str:
    """The version the top-level CMakeLists.txt declares: the only place it is kept."""
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    found = re.search(r"project\(\s*Dotveil\s+VERSION\s+([0-9.]+)", text)
    if not found:
        raise RuntimeError(f"no project version in {ROOT / 'CMakeLists.txt'}")
    return found.group(1)


class CMakeExtension(Extension):
    def __init__(self, name: str) -> None:
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext: Extension) -> None:
        if not (ROOT / "watermark").is_dir():
            raise RuntimeError(f"{HERE} must stay inside the Dotveil repository: the core is built from {ROOT}")
        cmake = shutil.which("cmake")
        if cmake is None:
            raise RuntimeError("cmake is not installed (Debian: apt-get install cmake)")
        try:
            import pybind11  # noqa: PLC0415: only the build needs it

            pybind11_dir = pybind11.get_cmake_dir()
        except ImportError:
            pybind11_dir = None  # pybind11-dev's own CMake files, if installed

        build_type = os.environ.get("DOTVEIL_PYTHON_BUILD_TYPE", "Release")
        build_dir = Path(os.environ.get("DOTVEIL_PYTHON_BUILD_DIR") or Path(self.build_temp) / "cmake").resolve()
        build_dir.mkdir(parents=True, exist_ok=True)
        configure = [
            cmake, "-S", str(ROOT), "-B", str(build_dir),
            f"-DCMAKE_BUILD_TYPE={build_type}",
            f"-DPython_EXECUTABLE={sys.executable}",
            "-DDOTVEIL_BUILD_PYTHON=ON", "-DDOTVEIL_PYTHON_BESIDE=ON",
            "-DDOTVEIL_BUILD_GUI=OFF", "-DDOTVEIL_BUILD_TESTS=OFF",
            "-DDOTVEIL_BUILD_BENCH=OFF", "-DDOTVEIL_BUILD_FUZZ=OFF",
        ]
        if pybind11_dir:
            configure.append(f"-Dpybind11_DIR={pybind11_dir}")
        subprocess.run(configure, check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
        subprocess.run([cmake, "--build", str(build_dir), "--target", "_dotveil", "dotveil_shared", "-j", jobs],
                       check=True)

        built = sorted((build_dir / "python").glob("_dotveil*.so"))
        if len(built) != 1:
            raise RuntimeError(f"expected one _dotveil module in {build_dir / 'python'}, found {built}")
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], target)
        # libdotveil under its SONAME, beside the module, which finds it through $ORIGIN.
        library = sorted((build_dir / "lib").glob("libdotveil.so.[0-9]*"))
        sonames = [path for path in library if path.name.count(".") == 2]
        if len(sonames) != 1:
            raise RuntimeError(f"expected one libdotveil.so.N in {build_dir / 'lib'}, found {library}")
        shutil.copyfile(sonames[0].resolve(), target.parent / sonames[0].name)

setup(
    version=project_version(),
    ext_modules=[CMakeExtension("dotveil._dotveil")],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
)
