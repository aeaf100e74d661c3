"""The libraries of a plain pip install: libbrenn_host.so, the module and the
FFmpeg decoder of the repository's build (build/x64, or the folder
BRENN_BUILD names) are copied into the package, where brenn._native looks
first and where libbrenn_host.so finds the module beside itself. An editable
install finds the repository's build from its own folder instead."""
import os
import shutil

from setuptools import setup
from setuptools.command.build_py import build_py

HERE = os.path.dirname(os.path.abspath(__file__))
LIBRARIES = ("libbrenn_host.so", "libbrenn.so", "libbrenn_ffmpeg.so")


class BuildWithLibraries(build_py):
    def run(self):
        super().run()
        if getattr(self, "editable_mode", False):
            return
        build = os.environ.get("BRENN_BUILD") or os.path.join(HERE, "..", "build", "x64")
        if not os.path.exists(os.path.join(build, LIBRARIES[0])):
            self.warn(f"no {LIBRARIES[0]} in {build} (run make first): the package will look "
                      "for an installed one, or the one BRENN_HOST_LIBRARY names")
            return
        target = os.path.join(self.build_lib, "brenn")
        for name in LIBRARIES:
            source = os.path.join(build, name)
            if os.path.exists(source):
                shutil.copy2(source, os.path.join(target, name))


setup(cmdclass={"build_py": BuildWithLibraries})
