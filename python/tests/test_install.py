"""Where the package finds libbrenn_host.so and the module, installed and not."""
import os
import shutil
import subprocess
import sys

from conftest import BUILD, REPO, SAMPLES

PIANO = os.path.join(SAMPLES, "piano-greensleeves-12s.ogg")
SHOW = ("import brenn, brenn._native as n; m = brenn.load_module(); "
        "print(n.lib._name); print(m.path); print(len(brenn.fingerprint(%r).blocks))" % PIANO)


def run(env, cwd):
    clean = {k: v for k, v in os.environ.items()
             if k not in ("BRENN_HOST_LIBRARY", "BRENN_MODULE", "PYTHONPATH")}
    clean.update(env)
    done = subprocess.run([sys.executable, "-c", SHOW], env=clean, cwd=cwd, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout.split("\n")[:3]


def test_an_installed_package_finds_its_library_and_the_module_in_the_prefix(tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", BUILD, "--prefix", str(prefix)], check=True,
                   capture_output=True)
    site = f"python{sys.version_info[0]}.{sys.version_info[1]}"
    packages = prefix / "lib" / site / "dist-packages"
    assert (packages / "brenn" / "__init__.py").exists()
    lib, module, blocks = run({"PYTHONPATH": str(packages)}, cwd=tmp_path)
    assert lib == str(prefix / "lib" / "libbrenn_host.so")
    assert module == str(prefix / "lib" / "brenn" / "libbrenn.so")
    assert int(blocks) > 0
    assert (prefix / "include" / "brenn" / "brenn_host.h").exists()


def test_in_the_repository_pythonpath_is_enough_and_brenn_module_is_the_last_resort(tmp_path):
    lib, module, _ = run({"PYTHONPATH": os.path.join(REPO, "python")}, cwd=tmp_path)
    # The package's own guess is the repository's build/x64.
    assert lib == os.path.join(REPO, "build", "x64", "libbrenn_host.so")
    # A libbrenn_host.so with no module beside it takes the one BRENN_MODULE names.
    alone = tmp_path / "alone"
    alone.mkdir()
    shutil.copy(os.path.join(BUILD, "libbrenn_host.so"), alone)
    lib, module, _ = run({"PYTHONPATH": os.path.join(REPO, "python"),
                          "BRENN_HOST_LIBRARY": str(alone / "libbrenn_host.so"),
                          "BRENN_MODULE": os.path.join(BUILD, "libbrenn.so")}, cwd=tmp_path)
    assert module == os.path.join(BUILD, "libbrenn.so")
