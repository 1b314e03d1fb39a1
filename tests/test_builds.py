"""The modules as others may build them: with the system's C++ compiler and
no help from CMakeLists.txt (default visibility, no export list), and against
a free-threaded interpreter's headers; and what the shared layer refuses to
compile."""

import json
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest

from kelvor_testing.broker import free_port
from kelvor_testing.timing import bound
from test_exports import RUNNING_BUILD, assert_only_public_interpreter_symbols

ROOT = Path(__file__).resolve().parent.parent
SOURCES = sorted((ROOT / "src").glob("*.cpp"))
# module name: its package directory
PACKAGES = {"rpc_server": "events", "rpc_client": "events", "route_lookup": "workflow", "journal_post": "logger"}
# CMakeLists.txt's warnings, and no warning at all
WARNINGS = ["-Wall", "-Wextra", "-Wno-missing-field-initializers", "-Werror"]
COMPILE_TIMEOUT = 300

CXX = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
needs_compiler = pytest.mark.skipif(CXX is None or sys.platform != "linux",
                                    reason="needs a C++ compiler on Linux")


def compile_all(commands):
    """Runs the compile commands side by side; returns each one's
    (returncode, output)."""
    running = [subprocess.Popen(c, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True) for c in commands]
    results = []
    try:
        for process in running:
            out, _ = process.communicate(timeout=COMPILE_TIMEOUT)
            results.append((process.returncode, out))
    finally:
        for process in running:
            if process.poll() is None:
                process.kill()
                process.communicate()
    return results


# --- free-threaded headers ---------------------------------------------------------------


def header_version(include):
    text = (Path(include) / "patchlevel.h").read_text()
    major, minor = (int(re.search(r"#define PY_%s_VERSION\s+(\d+)" % part, text).group(1))
                    for part in ("MAJOR", "MINOR"))
    return major, minor


def free_threading_headers():
    """The running interpreter's headers, where they know free-threading
    (3.13 on): each session of the test command compiles against its own
    interpreter's, so each set is compiled once."""
    include = sysconfig.get_paths()["include"]
    if header_version(include) < (3, 13):
        return [pytest.param(None, id="none", marks=pytest.mark.skip(
            reason="CPython %d.%d's headers know no free-threading (3.13 on)" % header_version(include)))]
    return [pytest.param(["-I", include], id="%d.%d" % header_version(include))]


@needs_compiler
@pytest.mark.timeout(COMPILE_TIMEOUT + 60)
@pytest.mark.parametrize("include_flags", free_threading_headers())
def test_every_module_builds_for_a_free_threaded_interpreter(tmp_path, include_flags):
    """As a free-threaded build's pyconfig.h would have it (Py_GIL_DISABLED),
    with no warning, into modules that import from the interpreter only what
    a free-threaded build's public macros bring in."""
    outputs = [tmp_path / (source.stem + ".so") for source in SOURCES]
    commands = [[CXX, "-std=c++20", "-O2", "-fPIC", "-shared", "-DPy_GIL_DISABLED=1", *WARNINGS,
                 "-I", str(ROOT / "include"), *include_flags, str(source), "-o", str(out)]
                for source, out in zip(SOURCES, outputs)]
    for source, (returncode, out) in zip(SOURCES, compile_all(commands)):
        assert returncode == 0 and not out.strip(), "%s:\n%s" % (source.name, out)
    if shutil.which("nm"):
        for out in outputs:
            # The running interpreter's headers: a debug build's, in its session.
            assert_only_public_interpreter_symbols(out, debug=RUNNING_BUILD["debug"], free_threaded=True)


# --- default visibility, no export list ---------------------------------------------------


# Its tests share one build: under pytest-xdist, on one worker.
plain_build_group = pytest.mark.xdist_group("plain-build")


@pytest.fixture(scope="module")
def plain_build(tmp_path_factory):
    """The four modules compiled the way a plain setuptools build or a
    distribution's own flags would: default visibility, no export list,
    next to the package's Python files."""
    root = tmp_path_factory.mktemp("plain-build")
    shutil.copytree(ROOT / "src" / "kelvor_lib", root / "kelvor_lib")
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    outputs = [root / "kelvor_lib" / PACKAGES[s.stem] / (s.stem + suffix) for s in SOURCES]
    commands = [[CXX, "-std=c++20", "-O2", "-fPIC", "-shared", "-I", str(ROOT / "include"),
                 "-I", sysconfig.get_paths()["include"], str(source), "-o", str(out)]
                for source, out in zip(SOURCES, outputs)]
    for source, (returncode, out) in zip(SOURCES, compile_all(commands)):
        assert returncode == 0, "%s:\n%s" % (source.name, out)
    return root, outputs


@needs_compiler
@plain_build_group
@pytest.mark.skipif(not shutil.which("nm"), reason="needs nm")
@pytest.mark.timeout(COMPILE_TIMEOUT + 60)
def test_built_without_an_export_list_nothing_is_shared(plain_build):
    """No symbol the dynamic linker would merge across the modules: nothing
    STB_GNU_UNIQUE (nm's `u`) and nothing of the library's exported, however
    the build sets visibility."""
    _, outputs = plain_build
    for path in outputs:
        listing = subprocess.run(["nm", "-D", "-C", "--defined-only", str(path)], stdout=subprocess.PIPE,
                                 check=True, text=True).stdout.splitlines()
        rows = [line.split(None, 2) for line in listing if line.strip()]
        assert not [r for r in rows if r[1] == "u"], path.name
        own = sorted(r[2] for r in rows if "kelvor" in r[2] or r[2].startswith("PyInit"))
        assert own == ["PyInit_" + path.name.split(".")[0]], path.name


# Imports the four modules (route_lookup first, whose state would become the
# others' if they shared it) and makes calls that touch every module's own
# state: interned names, keyword tuples, binders, globals and builtins.
CALLS = textwrap.dedent(
    """
    import contextlib, inspect, io, json, sys, types
    from kelvor_lib.workflow import route_lookup
    from kelvor_lib.logger import journal_post
    from kelvor_lib.events import rpc_client, rpc_server

    port = int(sys.argv[1])
    dead = "http://127.0.0.1:%d/" % port
    out = {"files": [m.__file__ for m in (route_lookup, journal_post, rpc_client, rpc_server)]}

    def outcome(fn, *args, **kwargs):
        try:
            with contextlib.redirect_stdout(io.StringIO()) as printed:
                result = fn(*args, **kwargs)
        except Exception as e:
            text = str(e)
            if isinstance(e, ValueError) and text.startswith("call: status"):
                text = text.split(" one of ")[0]  # the set's order varies from run to run
            return [type(e).__module__ + "." + type(e).__qualname__, text if not isinstance(e, OSError) else ""]
        return ["returned", repr(result), printed.getvalue()]

    out["journal_post.call, dead logger"] = outcome(journal_post.call, dead + "journal", {"a": 1})
    out["route_lookup.call, bad mode"] = outcome(route_lookup.call, "t", dead, "bad")
    out["route_lookup.call, dead service"] = outcome(route_lookup.call, "t", dead, mode="_sync")[0]
    out["route_lookup.call, unbound"] = outcome(route_lookup.call, "t")
    out["RpcClient, closed port"] = outcome(rpc_client.RpcClient, "guest", "guest", "127.0.0.1", port, "svc",
                                            logger=None)[0]
    out["RpcServer, closed port"] = outcome(rpc_server.RpcServer, "guest", "guest", "127.0.0.1", port, "q",
                                            lambda: None, "svc", None)[0]
    client = object.__new__(rpc_client.RpcClient)
    client.corr_id = "c"
    client.on_response(None, None, types.SimpleNamespace(correlation_id="c"), body=b"r")
    out["RpcClient.on_response"] = client.response.decode()
    out["signatures"] = [str(inspect.signature(c)) for c in (rpc_server.RpcServer, rpc_client.RpcClient,
                                                             route_lookup.call, journal_post.call)]
    del journal_post.requests
    out["journal_post.call, no requests"] = outcome(journal_post.call, dead + "journal", {})
    print(json.dumps(out))
    """
)


def run_calls(pythonpath):
    env = dict(os.environ)
    if pythonpath is not None:
        env["PYTHONPATH"] = os.pathsep.join([str(pythonpath)] + ([env["PYTHONPATH"]] if "PYTHONPATH" in env else []))
    done = subprocess.run([sys.executable, "-c", CALLS, str(free_port())], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@needs_compiler
@plain_build_group
@pytest.mark.timeout(COMPILE_TIMEOUT + 180)
def test_built_without_an_export_list_each_module_keeps_its_own_state(plain_build):
    root, _ = plain_build
    plain = run_calls(root)
    assert all(f.startswith(str(root)) for f in plain.pop("files"))
    assert plain == {
        "journal_post.call, dead logger": ["returned", "None", "Logger service is not available\n"],
        "route_lookup.call, bad mode": ["builtins.ValueError", "call: status must be"],
        "route_lookup.call, dead service": "requests.exceptions.ConnectionError",
        "route_lookup.call, unbound": plain["route_lookup.call, unbound"],
        "RpcClient, closed port": "pika.exceptions.AMQPConnectionError",
        "RpcServer, closed port": "pika.exceptions.AMQPConnectionError",
        "RpcClient.on_response": "r",
        "signatures": ["(username, password, host, port, queue_name, service, service_name, logger)",
                       "(username, password, host, port, service_name, logger)",
                       "(task_type, url, mode)", "(logger, params)"],
        "journal_post.call, no requests": ["builtins.NameError", "name 'requests' is not defined"],
    }
    assert plain["route_lookup.call, unbound"][0] == "builtins.TypeError"
    # and exactly what the installed build does
    installed = run_calls(None)
    installed.pop("files")
    assert plain == installed


@needs_compiler
@plain_build_group
@pytest.mark.timeout(COMPILE_TIMEOUT + 600)
def test_built_without_an_export_list_the_interface_table_holds(plain_build):
    """test_interface.py (namespaces, introspection, binding, first use from
    many threads, traceback entries, globals and builtins) on that build."""
    root, _ = plain_build
    env = dict(os.environ, PYTHONPATH=str(root))
    script = ("import sys, pytest\n"
              "import kelvor_lib.events.rpc_server as m\n"
              "assert m.__file__.startswith(sys.argv[1]), m.__file__\n"
              "sys.exit(pytest.main(['-q', '-x', '-p', 'no:cacheprovider', 'tests/test_interface.py']))\n")
    done = subprocess.run([sys.executable, "-c", script, str(root)], cwd=ROOT, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, env=env, timeout=COMPILE_TIMEOUT + 540)
    assert done.returncode == 0, done.stdout[-4000:]


# --- what does not compile ------------------------------------------------------------------

# A borrowed argument made from a temporary Ref would dangle once the
# statement that made it ends; each of these holds one past its statement.
DANGLING = {
    "Arg": 'kelvor::Arg held = kelvor::new_text("x");',
    "kw": 'kelvor::kw<"a"> held{kelvor::new_text("x")};',
    "ordered_dict": 'auto held = {kelvor::Item{"a"_n, kelvor::new_text("x")}};',
    "positional": 'std::initializer_list<kelvor::Arg> held = {kelvor::new_text("x")};',
}
# The same made from a Ref that outlives them, and then used.
HELD = ('kelvor::Ref text = kelvor::new_text("x");\n'
        'kelvor::Arg arg = text;\n'
        'kelvor::kw<"a"> keywords{text};\n'
        'kelvor::Ref dict = kelvor::ordered_dict({{"a"_n, text}});\n'
        'kelvor::call(fn, {arg, text}, keywords);')


def compile_snippet(tmp_path, body):
    source = tmp_path / "snippet.cpp"
    source.write_text('#include "kelvor/ops.hpp"\n#include <initializer_list>\n'
                      "using namespace kelvor::literals;\n"
                      "void use(PyObject* fn) {\n%s\n(void)fn;\n}\n" % body)
    return subprocess.run([CXX, "-std=c++20", "-fsyntax-only", "-Wno-unused", "-I", str(ROOT / "include"),
                           "-I", sysconfig.get_paths()["include"], str(source)],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=COMPILE_TIMEOUT)


@needs_compiler
@pytest.mark.parametrize("holder", list(DANGLING))
def test_a_borrowed_argument_from_a_temporary_does_not_compile(tmp_path, holder):
    done = compile_snippet(tmp_path, DANGLING[holder])
    assert done.returncode != 0
    assert "deleted" in done.stdout, done.stdout


@needs_compiler
def test_a_borrowed_argument_from_a_held_reference_compiles(tmp_path):
    done = compile_snippet(tmp_path, HELD)
    assert done.returncode == 0, done.stdout


# --- what no destructor does ---------------------------------------------------------------

# A destructor may run while C++ unwinds a failure. Python code run there may
# give up the interpreter, and a thread that wakes while the process exits is
# ended by an unwinding that starts right there: out of a destructor already
# running for an unwinding, which aborts the process. So no destructor in the
# library calls into Python; closing on failure and the like happen in
# handlers. The one exception is releasing a reference (Ref), which the
# interpreter's own frames do on unwinding as well.
DESTRUCTOR = re.compile(r"~(\w+)\(\)[^;{]*\{")
CALLED = re.compile(r"(\w+)\s*\(")
KEYWORDS = {"if", "while", "for", "switch", "return", "sizeof"}
# What each destructor may call: nothing that can run Python code, but the
# release of a reference.
MAY_CALL = {
    "Ref": {"holds_interpreter", "Py_DECREF"},
    "OneCallAtATime": {"leave"},  # a C++ set under a C++ lock
}


def destructors():
    for path in sorted((ROOT / "include" / "kelvor").glob("*.hpp")) + SOURCES:
        text = path.read_text()
        for match in DESTRUCTOR.finditer(text):
            depth, end = 1, match.end()
            while depth:
                depth += {"{": 1, "}": -1}.get(text[end], 0)
                end += 1
            yield path.name, match.group(1), text[match.end():end - 1]


def test_no_destructor_calls_into_python():
    found = {(name, cls): sorted(set(CALLED.findall(body)) - KEYWORDS - MAY_CALL.get(cls, set()))
             for name, cls, body in destructors()}
    assert ("ref.hpp", "Ref") in found  # the scan sees destructors at all
    assert {where: calls for where, calls in found.items() if calls} == {}


# --- an embedding program that finalizes and initializes again -------------------------------

EMBEDDING = r"""
#include <Python.h>
int main(void) {
  for (int round = 1; round <= 2; ++round) {
    Py_Initialize();
    char code[1024];
    snprintf(code, sizeof code,
             "import os, sys\n"
             "ROUND = %d\n"
             "if ROUND == 1:\n"
             "    exec(os.environ.get('FIRST_ROUND', ''))\n"
             "for name in ('kelvor_lib.logger.journal_post', 'kelvor_lib.events.rpc_client'):\n"
             "    try:\n"
             "        __import__(name)\n"
             "        print(ROUND, name, 'imported', flush=True)\n"
             "    except Exception as e:\n"
             "        print(ROUND, name, 'refused:' if isinstance(e, ImportError) else 'failed:', e, flush=True)\n"
             "        tb = e.__traceback__\n"
             "        while tb.tb_next is not None:\n"
             "            tb = tb.tb_next\n"
             "        print(ROUND, name, 'entry', tb.tb_frame.f_code.co_name, tb.tb_frame.f_globals.get('__name__'),\n"
             "              flush=True)\n", round);
    if (PyRun_SimpleString(code) != 0) return 2;
    if (Py_FinalizeEx() < 0) return 3;
  }
  return 0;
}
"""

# What the first interpreter does before its imports: each way leaves the
# shared objects to that interpreter, and the second one is refused.
FIRST_ROUNDS = {
    "imports": "",
    # The exec fails while it builds what it keeps (a trace hook, as an
    # audit hook that blocks compile would).
    "an exec failing under a trace hook": textwrap.dedent("""
        def refuse(frame, event, arg):
            if frame.f_code.co_filename == '<kelvor>':
                raise RuntimeError('no <kelvor> code here')
        sys.settrace(refuse)
    """),
    # The exec fails at its import of requests, after what it keeps is built.
    "an exec failing at an import": "sys.modules['requests'] = None",
}


@pytest.fixture(scope="module")
def embedding_program(tmp_path_factory):
    source = tmp_path_factory.mktemp("embed") / "embed.c"
    program = source.with_suffix("")
    source.write_text(EMBEDDING)
    libdir = sysconfig.get_config_var("LIBDIR")
    cc = shutil.which("cc") or CXX
    (returncode, out), = compile_all([[cc, "-x", "c", str(source), "-I", sysconfig.get_paths()["include"],
                                       "-L", libdir, "-lpython" + sysconfig.get_config_var("LDVERSION"),
                                       "-Wl,-rpath," + libdir, "-o", str(program)]])
    assert returncode == 0, out
    return program


@needs_compiler
@pytest.mark.skipif(not sysconfig.get_config_var("Py_ENABLE_SHARED"), reason="needs a shared libpython to embed")
@pytest.mark.timeout(COMPILE_TIMEOUT + 60)
@pytest.mark.parametrize("first_round", list(FIRST_ROUNDS))
def test_an_embedding_program_that_initializes_the_interpreter_again_gets_an_import_error(embedding_program,
                                                                                          first_round):
    # What a module built in the first interpreter belongs to that runtime,
    # whether its exec there succeeded or not; the next one gets a clear
    # refusal instead of objects of a finalized one, and the refusal's
    # traceback entry is on the module being imported now.
    paths = dict.fromkeys([sysconfig.get_paths()["purelib"], sysconfig.get_paths()["platlib"]]
                          + os.environ.get("PYTHONPATH", "").split(os.pathsep))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in paths if p), PYTHONWARNINGS="ignore",
               FIRST_ROUND=FIRST_ROUNDS[first_round])
    env.pop("PYTHONHOME", None)
    done = subprocess.run([str(embedding_program)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True, env=env, timeout=bound(120))
    assert done.returncode == 0, done.stdout
    lines = done.stdout.splitlines()
    # The first module's exec in the first interpreter (a trace hook that
    # raises is switched off by the interpreter, so it fails only the first)
    first_outcome = {"imports": "imported", "an exec failing under a trace hook": "failed: no <kelvor> code here",
                     "an exec failing at an import": "refused: import of requests halted; None in sys.modules"}
    assert lines[0] == "1 %s %s" % (MODULES_EMBEDDED[0], first_outcome[first_round]), done.stdout
    assert [line for line in lines if line.startswith("2 ")] == [line for name in MODULES_EMBEDDED for line in (
        "2 %s refused: %s can be imported in one interpreter per process, and another interpreter has imported "
        "it (a subinterpreter, or an earlier one since finalized)" % (name, name),
        "2 %s entry init %s %s" % (name, name, name))], done.stdout


MODULES_EMBEDDED = ("kelvor_lib.logger.journal_post", "kelvor_lib.events.rpc_client")
