# SPDX-License-Identifier: BSD-2-Clause
# Builds zeph._zeph with the project's CMake tree (the folder above this
# one), offline: pybind11, the compiler and CMake come from the system.
# The MasterKey is ZEPH_MASTER_KEY from the environment, as the CMake
# setting; without it the build draws a random one, as CMake does.
import os
import pathlib
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        build.mkdir(parents=True, exist_ok=True)
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja",
            "-DCMAKE_BUILD_TYPE=Release", "-DZEPH_BUILD_TESTS=OFF", "-DZEPH_BUILD_PYTHON=ON",
            "-DPython3_EXECUTABLE=" + sys.executable,
        ]
        key = os.environ.get("ZEPH_MASTER_KEY", "")
        if key:
            configure.append("-DZEPH_MASTER_KEY=" + key)
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(build), "--target", "zeph_python",
                        "-j" + str(os.cpu_count() or 2)], check=True)
        built = next((build / "python" / "zeph").glob("_zeph*.so"))
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        self.copy_file(str(built), str(target))


setup(ext_modules=[Extension("zeph._zeph", sources=[])], cmdclass={"build_ext": CMakeBuild})
