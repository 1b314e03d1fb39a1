"""Each compiled module makes its init function public and nothing else.

Hidden visibility alone is not enough with every compiler (clang 14 exports
the template parameter objects behind the "..."_n names); on macOS dyld
would coalesce such weak symbols across the four modules. The build limits
the exports (CMakeLists.txt); this holds the installed modules to it."""

import os
import shutil
import subprocess
import sys

import pytest

from helpers import LIBRARY_MODULES

NM_ARGS = {"linux": ["-D", "--defined-only"], "darwin": ["-g", "-U"]}


@pytest.mark.skipif(sys.platform not in NM_ARGS or not shutil.which("nm"),
                    reason="needs nm on Linux or macOS")
@pytest.mark.parametrize("module", LIBRARY_MODULES, ids=lambda m: m.__name__)
def test_only_the_init_function_is_exported(module):
    out = subprocess.run(["nm", "-P"] + NM_ARGS[sys.platform] + [module.__file__],
                         stdout=subprocess.PIPE, check=True, universal_newlines=True).stdout
    names = {line.split()[0] for line in out.splitlines() if line.strip()}
    if sys.platform == "darwin":
        names = {name[1:] for name in names}  # Mach-O's leading underscore
    assert names == {"PyInit_" + module.__name__.rsplit(".", 1)[1]}
