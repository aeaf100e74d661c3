"""The folder where the Python running this reads packages installed under a
prefix; make install PREFIX=DIR puts the brenn package there.

    /usr/bin/python3 site_dir.py PREFIX

For Debian's python3: /usr/local/lib/python3.X/dist-packages for /usr/local,
PREFIX/lib/python3.X/site-packages for the user's ~/.local (its user site)
and for any other prefix (what a venv made there, or PYTHONPATH, reads).
"""
import os
import site
import sys
import sysconfig


def site_dir(prefix: str) -> str:
    prefix = os.path.realpath(prefix)
    schemes = sysconfig.get_scheme_names()
    if prefix == os.path.realpath(site.getuserbase()):
        scheme, names = "posix_user", {"userbase": prefix}
    elif prefix == "/usr/local" and "posix_local" in schemes:  # Debian's scheme for /usr/local
        scheme, names = "posix_local", {"base": "/usr", "platbase": "/usr"}
    elif prefix == "/usr" and "deb_system" in schemes:
        scheme, names = "deb_system", {"base": "/usr", "platbase": "/usr"}
    else:
        scheme, names = "posix_prefix", {"base": prefix, "platbase": prefix}
    return sysconfig.get_path("purelib", scheme, vars=names)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: site_dir.py PREFIX")
    print(site_dir(sys.argv[1]))
