"""Each compiled module makes its init function public and nothing else,
and imports from the interpreter nothing private.

The build limits the exports (CMakeLists.txt); this holds the installed
modules to it. (The shared layer has internal linkage, so a build without
that list keeps each module's state its own as well: test_builds.py.)"""

import os
import shutil
import subprocess
import sys
import sysconfig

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
# public API's macros expand into, each with the macro that brings it in, for
# each kind of interpreter build. Anything else named _Py* would be a private
# function or object called directly, which may change or vanish with any
# release.
PUBLIC_MACRO_SYMBOLS = {
    "_Py_Dealloc",     # Py_DECREF, Py_XDECREF (Ref's destructor and assignment)
    "_Py_NoneStruct",  # Py_None, Py_RETURN_NONE
    "_Py_TrueStruct",  # Py_True
}
# A debug build (Py_DEBUG, and with it Py_REF_DEBUG) counts every reference
# and checks every count: what its Py_INCREF and Py_DECREF call.
DEBUG_MACRO_SYMBOLS = {
    "_Py_INCREF_IncRefTotal",  # Py_INCREF: the interpreter's total of references
    "_Py_DECREF_DecRefTotal",  # Py_DECREF: the same
    "_Py_NegativeRefcount",    # Py_DECREF: reports a count that went below zero
}
# A free-threaded build (Py_GIL_DISABLED) counts references owned by the
# thread that made the object apart from those of other threads.
FREE_THREADED_MACRO_SYMBOLS = {
    "_Py_DecRefShared",            # Py_DECREF of an object another thread owns
    "_Py_MergeZeroLocalRefcount",  # Py_DECREF: the owning thread's count reached zero
}


# Both at once: the debug build's form of the shared Py_DECREF.
FREE_THREADED_DEBUG_MACRO_SYMBOLS = {
    "_Py_DecRefSharedDebug",  # Py_DECREF of an object another thread owns, with the debug build's checks
}


def allowed_private_symbols(debug=False, free_threaded=False):
    return PUBLIC_MACRO_SYMBOLS | (DEBUG_MACRO_SYMBOLS if debug else set()) | \
        (FREE_THREADED_MACRO_SYMBOLS if free_threaded else set()) | \
        (FREE_THREADED_DEBUG_MACRO_SYMBOLS if debug and free_threaded else set())


def imported_symbols(path):
    out = subprocess.run(["nm", "-P", "-D", "--undefined-only", str(path)],
                         stdout=subprocess.PIPE, check=True, universal_newlines=True).stdout
    return {line.split()[0].partition("@")[0] for line in out.splitlines() if line.strip()}


def assert_only_public_interpreter_symbols(path, debug=False, free_threaded=False):
    imported = imported_symbols(path)
    assert "PyModuleDef_Init" in imported  # the listing is the module's imports
    private = {name for name in imported if name.startswith("_Py")}
    allowed = allowed_private_symbols(debug, free_threaded)
    assert private <= allowed, sorted(private - allowed)
    return private


# What kind of build the running interpreter is, as the modules must be too.
RUNNING_BUILD = {"debug": bool(sysconfig.get_config_var("Py_DEBUG")),
                 "free_threaded": bool(sysconfig.get_config_var("Py_GIL_DISABLED"))}


@pytest.mark.skipif(sys.platform != "linux" or not shutil.which("nm"), reason="needs nm on Linux")
@pytest.mark.parametrize("module", LIBRARY_MODULES, ids=lambda m: m.__name__)
def test_only_public_interpreter_symbols_are_imported(module):
    private = assert_only_public_interpreter_symbols(module.__file__, **RUNNING_BUILD)
    if RUNNING_BUILD["debug"]:
        # Built as the debug build it is loaded by: it counts references.
        assert DEBUG_MACRO_SYMBOLS & private, sorted(private)
