"""Where the package lands and finds libbrenn_host.so and the module: make
install for a prefix Debian's python3 reads, pip install into a venv, and the
repository itself."""
import os
import shutil
import subprocess
import sys

import pytest

from conftest import BUILD, REPO, SAMPLES

PIANO = os.path.join(SAMPLES, "piano-greensleeves-12s.ogg")
SHOW = ("import brenn, brenn._native as n; m = brenn.load_module(); "
        "print(n.lib._name); print(m.path); print(len(brenn.fingerprint(%r).blocks)); "
        "print(brenn.__file__)" % PIANO)
PYTHON = f"python{sys.version_info[0]}.{sys.version_info[1]}"


def run(env, cwd, python=sys.executable):
    """lib, module, blocks and the package's file as a fresh interpreter sees
    them, with none of the variables that point at the repository."""
    clean = {k: v for k, v in os.environ.items()
             if k not in ("BRENN_HOST_LIBRARY", "BRENN_MODULE", "PYTHONPATH", "PYTHONUSERBASE")}
    clean.update(env)
    done = subprocess.run([python, "-c", SHOW], env=clean, cwd=cwd, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout.split("\n")[:4]


def install(prefix, **env):
    subprocess.run(["cmake", "--install", BUILD, "--prefix", str(prefix)], check=True,
                   capture_output=True, env=dict(os.environ, **env))


def test_make_install_in_the_user_s_local_prefix_is_imported_with_nothing_set(tmp_path):
    home = tmp_path / "home"
    prefix = home / ".local"
    install(prefix)
    lib, module, blocks, package = run({"HOME": str(home)}, cwd=tmp_path)
    assert package == str(prefix / "lib" / PYTHON / "site-packages" / "brenn" / "__init__.py")
    assert lib == str(prefix / "lib" / "libbrenn_host.so")
    assert module == str(prefix / "lib" / "brenn" / "libbrenn.so")
    assert int(blocks) > 0
    assert (prefix / "include" / "brenn" / "brenn_host.h").exists()
    assert (prefix / "lib" / PYTHON / "site-packages" / "brenn" / "py.typed").exists()


def test_make_install_in_usr_local_lands_on_the_interpreter_s_path(tmp_path):
    # Staged with DESTDIR: the folder is the one the machine's python3 reads.
    install("/usr/local", DESTDIR=str(tmp_path / "stage"))
    found = [os.path.join(root, "brenn") for root, dirs, _ in os.walk(tmp_path / "stage")
             if "brenn" in dirs and os.path.exists(os.path.join(root, "brenn", "__init__.py"))]
    assert len(found) == 1
    site = os.path.dirname(found[0])[len(str(tmp_path / "stage")):]
    path = subprocess.run([sys.executable, "-c", "import sys; print('\\n'.join(sys.path))"],
                          capture_output=True, text=True, check=True, cwd=tmp_path).stdout.split()
    assert site.startswith("/usr/local/lib/") and site in path
    lib, _, blocks, _ = run({"PYTHONPATH": str(tmp_path / "stage") + site}, cwd=tmp_path)
    assert lib == str(tmp_path / "stage" / "usr" / "local" / "lib" / "libbrenn_host.so")
    assert int(blocks) > 0


@pytest.fixture(scope="module")
def venv(tmp_path_factory):
    """A venv of the machine's python3 that sees its numpy and setuptools."""
    where = tmp_path_factory.mktemp("venv") / "venv"
    made = subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(where)],
                          capture_output=True, text=True)
    if made.returncode != 0:
        pytest.skip(f"no venv: {made.stderr.strip()} (apt-get install python3-venv)")
    return where


def pip_install(venv, *args):
    """pip install without the network: the system's setuptools, no index."""
    done = subprocess.run([str(venv / "bin" / "python"), "-m", "pip", "install", "-q",
                           "--no-build-isolation", "--no-index", *args],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr


@pytest.mark.parametrize("editable", [False, True])
def test_pip_install_in_a_venv(venv, tmp_path, editable):
    python = str(venv / "bin" / "python")
    pip_install(venv, *(["-e"] if editable else []), os.path.join(REPO, "python"))
    try:
        lib, module, blocks, package = run({}, cwd=tmp_path, python=python)
        typed = os.path.exists(os.path.join(os.path.dirname(package), "py.typed"))
    finally:
        subprocess.run([python, "-m", "pip", "uninstall", "-q", "-y", "brenn"], check=True,
                       capture_output=True)
    assert int(blocks) > 0 and typed
    if editable:  # the repository's package and build
        assert package == os.path.join(REPO, "python", "brenn", "__init__.py")
        assert lib == os.path.join(REPO, "build", "x64", "libbrenn_host.so")
    else:  # a copy in the venv, with the build's libraries inside
        inside = os.path.dirname(package)
        assert inside.startswith(str(venv)) and inside.endswith(os.path.join("site-packages", "brenn"))
        assert lib == os.path.join(inside, "libbrenn_host.so")
        assert module == os.path.join(inside, "libbrenn.so")


def test_in_the_repository_pythonpath_is_enough_and_brenn_module_is_the_last_resort(tmp_path):
    lib, module, _, _ = run({"PYTHONPATH": os.path.join(REPO, "python")}, cwd=tmp_path)
    # The package's own guess is the repository's build/x64.
    assert lib == os.path.join(REPO, "build", "x64", "libbrenn_host.so")
    # A libbrenn_host.so with no module beside it takes the one BRENN_MODULE names.
    alone = tmp_path / "alone"
    alone.mkdir()
    shutil.copy(os.path.join(BUILD, "libbrenn_host.so"), alone)
    lib, module, _, _ = run({"PYTHONPATH": os.path.join(REPO, "python"),
                             "BRENN_HOST_LIBRARY": str(alone / "libbrenn_host.so"),
                             "BRENN_MODULE": os.path.join(BUILD, "libbrenn.so")}, cwd=tmp_path)
    assert module == os.path.join(BUILD, "libbrenn.so")


def test_a_library_of_another_interface_version_is_refused_at_import(tmp_path):
    cc = shutil.which("cc")
    if cc is None:
        pytest.skip("no C compiler")
    (tmp_path / "old.c").write_text("int brenn_api_version(void) { return 1; }\n")
    subprocess.run([cc, "-shared", "-fPIC", "-o", str(tmp_path / "libbrenn_host.so"),
                    str(tmp_path / "old.c")], check=True)
    env = {k: v for k, v in os.environ.items() if k != "BRENN_HOST_LIBRARY"}
    env.update(PYTHONPATH=os.path.join(REPO, "python"),
               BRENN_HOST_LIBRARY=str(tmp_path / "libbrenn_host.so"))
    done = subprocess.run([sys.executable, "-c", "import brenn"], env=env, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode != 0 and "ImportError" in done.stderr
    assert "version 1 of the brenn C interface" in done.stderr and "needs version 3" in done.stderr


def test_the_version_is_the_program_s():
    import brenn
    shown = subprocess.run([os.path.join(BUILD, "brenn"), "--version"], capture_output=True,
                           text=True, check=True).stdout.split("\n")[0]
    assert shown == f"brenn {brenn.__version__}"
