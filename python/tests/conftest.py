import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(REPO, "python"))

SAMPLES = os.path.join(REPO, "samples")
# The build the tests use: libbrenn_host.so, libbrenn.so and the brenn program.
BUILD = os.environ.get("BRENN_BUILD", os.path.join(REPO, "build", "x64"))
os.environ.setdefault("BRENN_HOST_LIBRARY", os.path.join(BUILD, "libbrenn_host.so"))
BRENN = os.path.join(BUILD, "brenn")
