"""Each compiled module makes its init function public and nothing else,
and imports from the interpreter nothing private.

The build limits the exports (CMakeLists.txt); this holds the installed
modules to it. (The shared layer has internal linkage, so a build without
that list keeps each module's state its own as well: test_builds.py.)"""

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


# The interpreter's private symbols a module may import: only those that the
# public API's macros expand into, each with the macro that brings it in.
# Anything else named _Py* would be a private function or object called
# directly, which may change or vanish with any release.
PUBLIC_MACRO_SYMBOLS = {
    "_Py_Dealloc",     # Py_DECREF, Py_XDECREF (Ref's destructor and assignment)
    "_Py_NoneStruct",  # Py_None, Py_RETURN_NONE
    "_Py_TrueStruct",  # Py_True
}


@pytest.mark.skipif(sys.platform != "linux" or not shutil.which("nm"), reason="needs nm on Linux")
@pytest.mark.parametrize("module", LIBRARY_MODULES, ids=lambda m: m.__name__)
def test_only_public_interpreter_symbols_are_imported(module):
    out = subprocess.run(["nm", "-P", "-D", "--undefined-only", module.__file__],
                         stdout=subprocess.PIPE, check=True, universal_newlines=True).stdout
    imported = {line.split()[0].partition("@")[0] for line in out.splitlines() if line.strip()}
    assert "PyModuleDef_Init" in imported  # the listing is the module's imports
    private = {name for name in imported if name.startswith("_Py")}
    assert private <= PUBLIC_MACRO_SYMBOLS, sorted(private - PUBLIC_MACRO_SYMBOLS)
