"""The test matrix: every session `bash tools/test.sh` runs, side by side.

    bash tools/test.sh                      # all of it (installs nox, RabbitMQ, valgrind)
    bash tools/test.sh -x -k journal        # only the pytest sessions, these arguments to pytest
    NOXSESSION=sanitize bash tools/test.sh  # one session (arguments, if any, go to its pytest)
    .venv/nox/bin/nox -l                    # the sessions, once tools/test.sh has set nox up

Each session has its venv under .venv/ (.venv/tests-3-8, .venv/lowest, ...),
kept for the next run and for running pytest by hand. The pytest sessions
write JUnit XML into build/test-results/, which `python noxfile.py --summary`
turns into the closing `N passed, N failed`.

What the sessions share when tools/test.sh runs them (each is a nox process
of its own, so the sharing goes through the environment and files):

- one RabbitMQ node, started by tools/test.sh and described in the file
  KELVOR_TEST_BROKER names, which tests/conftest.py attaches to. A session
  that must have a broker of its own runs pytest with the variable set
  empty (see `_pytest(..., own_broker=True)`); the tests that stop or
  reconfigure a broker start their own anyway.
- one wheel per interpreter, built from the sdist into the folder
  KELVOR_WHEELS names, for every session that installs it (tests, lowest,
  typecheck, wheel, the sid and Debian 11 sessions): the manylinux2014
  wheel dist/ ships (tools/linux.sh), so that what is tested is what ships;
  run by hand without that variable, each session builds its own.
"""

import contextlib
import fcntl
import hashlib
import os
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

import nox

ROOT = Path(__file__).resolve().parent
sys.path.insert(0, str(ROOT / "testing"))
from kelvor_testing.timing import bound  # noqa: E402 (the development support package, not installed here)
RESULTS = ROOT / "build" / "test-results"
DIST = ROOT / "dist"

# Every CPython the package supports gets a wheel; the suite runs on the
# oldest and the newest, and on the oldest with the lowest pika and requests.
PYTHONS = ["3.8", "3.9", "3.10", "3.11", "3.12", "3.13"]
OLDEST, NEWEST = PYTHONS[0], PYTHONS[-1]

# The files that put doubles in place of pika and requests throughout: the
# lowest versions' run leaves them out, since all the rest (round trips,
# reliability, examples, journal and lookup against local services) makes
# every pika and requests call the library makes, for real.
DOUBLES_ONLY = [
    "tests/test_rpc_server_doubles.py",
    "tests/test_rpc_client_doubles.py",
    "tests/test_construction.py",
    "tests/test_interface.py",
    "tests/test_fuzz.py",
    "tests/test_memory.py",
    "tests/test_benchmarks_smoke.py",
]
# What else the lowest versions' runs leave out: how the modules build and
# link does not depend on pika's or requests' version, and the tests
# sessions of the same interpreters build them so.
LOWEST_SKIPS = DOUBLES_ONLY + ["tests/test_builds.py"]
# Tests that run in some sessions only (a file, or a test and all its
# parameters), and where: what they check does not change from one session
# to the next. The development support package's own tests (its brokers'
# settings, the sid root's RabbitMQ started from outside the root and from
# inside it) run where it meets each broker, once on the host and once
# inside the root; the benchmarks' smoke run on the host's oldest
# interpreter, the interface table replayed on the plain-flags build and the
# interrupted demo on its newest, each once and outside the root's
# sessions, which all wait for the root to be made and so end the command;
# split between the two host sessions so that neither ends much after the
# other.
ONLY_IN = {
    "tests/test_infra.py": ("tests-3.13", "tests-3.15"),
    # A RabbitMQ 4 node of its own, set up as a managed broker: once.
    "tests/test_managed_broker.py": ("tests-3.15",),
    "tests/test_benchmarks_smoke.py": ("tests-3.8",),
    # The journal over kept connections: requests' and urllib3's, not the interpreter's.
    "tests/test_journal_session.py": ("tests-3.13",),
    "tests/test_builds.py::test_built_without_an_export_list_the_interface_table_holds": ("tests-3.13",),
    "tests/test_examples.py::test_interrupted_demo_stops_everything_it_started": ("tests-3.13",),
    # The web page's frameworks, run for real: once, on the host's newest.
    "tests/test_web.py": ("tests-3.13",),
    # Reads the sources only.
    "tests/test_builds.py::test_no_destructor_calls_into_python": ("tests-3.13",),
}
# What runs under the sanitizers: everything in-process, and the round trips.
SANITIZED = [
    "tests/test_rpc_server_doubles.py",
    "tests/test_rpc_client_doubles.py",
    "tests/test_construction.py",
    "tests/test_route_lookup.py",
    "tests/test_journal_post.py",
    "tests/test_interface.py",
    "tests/test_fuzz.py",
    "tests/test_round_trip.py",
    "tests/test_one_call_at_a_time.py",
    "tests/test_queue_kinds.py",
]
# Bounds one wheel's smoke run: the library itself never times out, so a
# broken round trip would otherwise wait forever. A hang guard, so it grows
# on a small or busy machine (testing/kelvor_testing/timing.py).
SMOKE_TIMEOUT = 300
# pytest-xdist for the pytest sessions: four workers per session (more made
# the whole command slower: three sessions side by side already fill eight
# cores). `loadgroup` keeps the tests of one xdist_group on one worker: the
# benchmark smoke run (one module-scoped run shared by its checks) and the
# tests that start brokers of their own (one at a time, not all at once).
XDIST_WORKERS = 4
# The debug build's session starts last (its wheel is built in the sid root
# once the root is there) and runs slowest: it ends the command, by which
# time the other sessions have left their cores to it (its waits on
# brokers and processes leave room for more workers than cores).
DEBUG_XDIST_WORKERS = 8
SANITIZE_WORKERS = 2
SHARED_BROKER_ENV = "KELVOR_TEST_BROKER"
WHEELS_ENV = "KELVOR_WHEELS"
# What the sessions install is compiled to bytecode then and there. The
# interpreters the tests start (servers, callers, examples: hundreds a
# session, and valgrind's, which compile at a twentieth of the speed) would
# otherwise each compile pika, requests, pytest and the rest from source
# wherever PYTHONDONTWRITEBYTECODE is set, as on CI's machines.
COMPILE = "--compile-bytecode"
# Likewise what is not installed (the tests, the support modules they import
# from the tree, pytest's rewritten test modules): every session's
# interpreters may keep what they compile, in __pycache__ folders git ignores.
os.environ.pop("PYTHONDONTWRITEBYTECODE", None)

nox.options.default_venv_backend = "uv"
nox.options.envdir = str(ROOT / ".venv")
nox.options.reuse_venv = "yes"
# Interpreters come from PATH (tools/test.sh puts pyenv's there), never
# from a download. One that is missing skips its sessions, except under CI
# (the CI variable set), where nox makes it an error.
nox.options.download_python = "never"
# All of them at once is what keeps the whole run short; they start in the
# order they are defined below, so the longest come first (valgrind, then
# the pytest sessions), and the quick ones fill the gaps.
nox.options.parallel = 16
nox.options.allow_parallel = True


def _fill_the_gaps():
    """For the quick sessions: a lower CPU priority (nice 5) for this
    session's process and all it starts, so that on a small machine the
    long ones (valgrind, the pytest sessions) keep their pace and the quick
    ones use what is left, rather than all finishing late together. Each
    session is a process of its own under nox --parallel."""
    os.nice(5)


def _python(session):
    return str(Path(session.virtualenv.location, "bin", "python"))


@contextlib.contextmanager
def _locked(path):
    """Holds an exclusive lock on `path` (created if missing): the sessions
    are processes of their own."""
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "a") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(f, fcntl.LOCK_UN)


def _sdist():
    (sdist,) = (ROOT / "build" / "sdist").glob("*.tar.gz")
    return sdist


def _wheel_once(out, build, fresh=False):
    """The one wheel in the folder `out`, made by build(out) unless it is
    there already: the sessions are processes of their own, and the first
    to ask builds while the others wait on the lock. fresh: made anew."""
    with _locked(out.with_name(out.name + ".lock")):
        if fresh:
            shutil.rmtree(out, ignore_errors=True)
        if not list(out.glob("*.whl")):
            build(out)
    (wheel,) = out.glob("*.whl")
    return wheel


def _linux_kit():
    """The kit the Linux wheels are built with (tools/linux.sh makes it once
    per machine; tools/test.sh starts making it at the outset)."""
    return subprocess.run(["bash", str(ROOT / "tools" / "linux.sh"), "kit"], check=True,
                          stdout=subprocess.PIPE, universal_newlines=True).stdout.split()[-1]


def _shipped_wheel(session, build, out):
    """The wheel that goes into dist/: built by build(raw folder) with the
    Linux kit (tools/linux/toolchain.cmake), tagged manylinux2014 and
    checked by tools/linux.sh, then copied into dist/ in place of the same
    interpreter's earlier one."""
    def make(o):
        raw = o.with_name(o.name + ".raw")
        shutil.rmtree(raw, ignore_errors=True)
        build(raw, ["--config-setting=cmake.define.CMAKE_TOOLCHAIN_FILE=" + str(ROOT / "tools" / "linux" / "toolchain.cmake"),
                    "--config-setting=cmake.define.KELVOR_LINUX_KIT=" + _linux_kit()])
        (built,) = raw.glob("*.whl")
        session.run("bash", str(ROOT / "tools" / "linux.sh"), "ship", str(built), str(o), external=True)
        shutil.rmtree(raw, ignore_errors=True)
    wheel = _wheel_once(out, make, fresh=not os.environ.get(WHEELS_ENV))
    tag = wheel.name.split("-")[2]
    with _locked(ROOT / "build" / "dist.lock"):
        for old in DIST.glob(f"kelvor_lib-*-{tag}-{tag}-*linux*.whl"):
            old.unlink()
        shutil.copy(wheel, DIST)
    return wheel


def _wheel_from_sdist(session, python=None):
    """The shipped wheel of build/sdist's sdist for the session's interpreter
    (or PYTHON), built once per test command for all the sessions that
    install it. (By hand, without KELVOR_WHEELS, into the session's own
    folder, fresh each time.)"""
    python = python or _python(session)
    version = _python_version(python)
    shared = os.environ.get(WHEELS_ENV)
    out = Path(shared, f"py{version}") if shared else Path(session.create_tmp(), "shipped")
    return _shipped_wheel(session, lambda o, flags: session.run(
        _uv(), "build", "--wheel", "--quiet", "--python", python, "--out-dir", str(o), *flags, str(_sdist()),
        external=True), out)


def _uv():
    # The runner's uv (tools/test.sh installs it beside nox); a static
    # binary, so it runs inside the roots as well.
    return shutil.which("uv", path=str(Path(sys.executable).parent)) or shutil.which("uv")


def _python_version(python):
    return subprocess.run([python, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"], check=True,
                          stdout=subprocess.PIPE, universal_newlines=True).stdout.strip()


def _install_build(session, *config_settings, constraints=None):
    """Installs kelvor_lib with its test extra and the development support
    package: the wheel built from the sdist, or, with config settings (a
    build of another kind: sanitizers, debug information), built from this
    tree in a fresh build directory, so no earlier build of another kind is
    picked up. Both are reinstalled every time: they keep version 0.1.0
    whatever changes."""
    if config_settings:
        wheels = Path(session.create_tmp(), "wheel")
        shutil.rmtree(wheels, ignore_errors=True)
        session.run("uv", "build", "--wheel", "--quiet", "--python", _python(session),
                    "--out-dir", str(wheels), *("--config-setting=" + c for c in config_settings),
                    str(ROOT))
        (wheel,) = wheels.glob("*.whl")
    else:
        wheel = _wheel_from_sdist(session)
    session.install(COMPILE, f"{wheel}[test]", str(ROOT / "testing"),
                    "--reinstall-package", "kelvor_lib", "--reinstall-package", "kelvor-testing",
                    *(["--constraint", str(constraints)] if constraints else []))


def _xdist(args, workers):
    """pytest-xdist's options, unless the arguments choose otherwise (their
    own -n, -p no:xdist, or --pdb, which needs the tests in this process)."""
    for a in args:
        if a in ("-n", "--numprocesses", "--pdb", "no:xdist", "-pno:xdist") or a.startswith(
                ("-n", "--numprocesses=", "--dist")):
            return []
    return ["-n", str(workers), "--dist", "loadgroup"]


def _skips(session, lowest=False):
    """The --ignore and --deselect options of the session's default run."""
    skipped = (LOWEST_SKIPS if lowest else []) + [t for t, where in ONLY_IN.items() if session.name not in where]
    skipped += SESSION_SKIPS.get(session.name, [])
    return [("--deselect=" if "::" in t else "--ignore=") + t for t in dict.fromkeys(skipped)]


def _pytest_env(own_broker):
    # Empty: the run starts a broker of its own (tests/conftest.py).
    return {SHARED_BROKER_ENV: ""} if own_broker else {}


def _junit(name):
    """Where a pytest run writes its JUnit XML (build/test-results/NAME.xml),
    cleared of an earlier run's."""
    RESULTS.mkdir(parents=True, exist_ok=True)
    junit = RESULTS / (name + ".xml")
    junit.unlink(missing_ok=True)
    return junit


def _pytest(session, args, own_broker=False):
    """pytest with the session's arguments, on XDIST_WORKERS workers, into
    build/test-results/<session>.xml. own_broker: not the test command's
    shared node (a session whose tests cannot reach it, say)."""
    session.run("python", "-c", "import sys, pika, requests\n"
                "print('Python %d.%d.%d' % sys.version_info[:3],"
                " 'pika', pika.__version__, 'requests', requests.__version__)")
    junit = _junit(session.name)
    session.run("python", "-m", "pytest", "-p", "no:cacheprovider", f"--junitxml={junit}",
                *_xdist(args, XDIST_WORKERS), *args, env=_pytest_env(own_broker))


@nox.session(python=OLDEST)
def valgrind(session):
    """memcheck over the doubles-based and fuzz tests (3.8 runs clean under
    it; 3.11.7's int.from_bytes reads an uninitialised digit at start-up)."""
    _install_build(session, "cmake.build-type=RelWithDebInfo", "install.strip=false")
    session.run("bash", str(ROOT / "tools" / "valgrind.sh"), _python(session), *session.posargs,
                external=True)


@nox.session(python=[OLDEST, NEWEST], tags=["pytest"], requires=["sdist"])
def tests(session):
    """The suite on the newest pika and requests."""
    _install_build(session)
    _pytest(session, session.posargs or _skips(session))


@nox.session(python=OLDEST, tags=["pytest"], requires=["sdist"])
def lowest(session):
    """The suite on the lowest pika and requests pyproject.toml allows, as a
    resolver picks them (lowest for direct dependencies), without the files
    that use doubles for pika and requests throughout and the builds
    (LOWEST_SKIPS; unless told otherwise)."""
    floors = Path(session.create_tmp(), "lowest.txt")
    session.run("uv", "pip", "compile", "--quiet", "--resolution", "lowest-direct",
                "--python", _python(session), "--output-file", str(floors),
                str(ROOT / "pyproject.toml"))
    _install_build(session, constraints=floors)
    _pytest(session, session.posargs or _skips(session, lowest=True))


@nox.session(python="3.11")
def sanitize(session):
    """The suite (in-process files and round trips, unless told otherwise)
    under AddressSanitizer and UndefinedBehaviorSanitizer, unstripped so
    that reports name our functions."""
    _install_build(session, "cmake.define.KELVOR_SANITIZE=address,undefined", "install.strip=false")
    args = session.posargs or ["-q", *SANITIZED]
    session.run("bash", str(ROOT / "tools" / "sanitize.sh"), _python(session),
                *_xdist(args, SANITIZE_WORKERS), *args, external=True)


@nox.session(venv_backend="none")
def macos(session):
    """The modules cross-built for macOS x86-64 10.9 with each version's
    headers, and every bundle checked (tools/macos.sh, which keeps its own
    toolchain kit in a cache outside the clone)."""
    _fill_the_gaps()
    # 3.14 and 3.15 from the sid root's headers when no interpreter of theirs
    # is here (skipped, with the reason, when the root lacks them): made
    # first where it can be, as for the sessions that run in it, so that a
    # new machine checks them too.
    versions = PYTHONS + [v for v in SID_PYTHONS if v not in PYTHONS]
    _ensure_sid_root(session)
    session.run("bash", str(ROOT / "tools" / "macos.sh"), *versions)


@nox.session(python=NEWEST)
def sdist(session):
    """The sdist the wheels are built from, so that a file it leaves out
    breaks the build here rather than for whoever installs from it; and,
    before any wheel is built, proof that the Linux wheels' checks refuse
    what glibc 2.17 lacks (tools/linux.sh probe, which makes the kit)."""
    out = ROOT / "build" / "sdist"
    shutil.rmtree(out, ignore_errors=True)
    session.run("uv", "build", "--sdist", "--quiet", "--out-dir", str(out), str(ROOT))
    (sdist,) = out.glob("*.tar.gz")
    DIST.mkdir(exist_ok=True)
    shutil.copy(sdist, DIST)
    session.log(f"dist/{sdist.name}")
    session.run("bash", str(ROOT / "tools" / "linux.sh"), "probe", external=True)


@nox.session(python=[OLDEST, NEWEST], requires=["sdist"])
def typecheck(session):
    """stubtest, the re-exports, uses and misuses, the examples."""
    _install_build(session)
    _fill_the_gaps()  # only now: the pytest sessions may be waiting for the wheel it built
    session.run("bash", str(ROOT / "tools" / "typecheck.sh"), _python(session), external=True)


@nox.session(python=PYTHONS, requires=["sdist"])
def wheel(session):
    """The wheel dist/ ships for the interpreter (manylinux2014: built with
    the Linux kit, tagged and checked by tools/linux.sh), installed in a
    fresh venv with the development support package and smoke-tested there
    (tools/wheel_smoke.py) against a private broker. The pytest sessions of
    the same interpreter install the same file."""
    smoke = Path(session.create_tmp()) / "smoke"
    shutil.rmtree(smoke, ignore_errors=True)
    built = _wheel_from_sdist(session)
    _fill_the_gaps()  # only now: the pytest sessions may be waiting for the wheel it built
    session.run("uv", "venv", "--quiet", "--python", _python(session), str(smoke))
    session.run("uv", "pip", "install", "--quiet", COMPILE, "--python", str(smoke / "bin" / "python"),
                "--refresh-package", "kelvor-testing", str(built), str(ROOT / "testing"))
    session.run("timeout", "-k", "10", str(round(bound(SMOKE_TIMEOUT))), str(smoke / "bin" / "python"),
                str(ROOT / "tools" / "wheel_smoke.py"), external=True)
    session.log(f"dist/{built.name}")


# The newest CPythons and the newest RabbitMQ, from Debian sid: each of these
# sessions runs inside the root tools/sid.sh makes and keeps (outside the
# clone, made on first use), with that root's python3.X and, for the tests'
# brokers, its RabbitMQ 4 run as if the queue kind RabbitMQ deprecates were
# already removed. The venvs are .venv/sid-<session> (made with that python),
# the JUnit XML lands in build/test-results/ like everyone else's.
SID_PYTHONS = ["3.14", "3.15"]
# The debug build of the first (python3.14-dbg), whose interpreter is
# python3.14d.
SID_DEBUG_PYTHON = SID_PYTHONS[0] + "d"
# What the two 3.14 sessions leave out, each for the other:
# - the debug build's: the example programs (the release build runs them,
#   SESSION_FILES), which are processes, their output and the brokers they
#   meet, the same on either build, and which a debug interpreter starts at
#   several times the cost; the library's paths they take are the round
#   trips' and the recipes', which the debug build runs;
# - the debug build's: the memory-growth check, which counts the C
#   allocator's bytes, which a debug build pads and fills around every block
#   at many times the cost; there tests/test_refleaks.py counts every
#   reference instead, the sharper check, over 3.14's own code paths;
# - the release build's: that memory check, for the same reason, and how
#   the modules build, which the debug build's session compiles against the
#   same version's headers (its free-threaded build too), as 3.13's and
#   3.15's sessions do against theirs.
SESSION_SKIPS = {
    # ... and the build with plain flags (no export list), which shows what
    # link flags do, the same on any build of an interpreter.
    "tests-" + SID_DEBUG_PYTHON: ["tests/test_memory.py", "tests/test_examples.py",
                                  "tests/test_builds.py::test_built_without_an_export_list_nothing_is_shared",
                                  "tests/test_builds.py::test_built_without_an_export_list_each_module_keeps_its_own_state"],
    "tests-" + SID_PYTHONS[0]: ["tests/test_memory.py", "tests/test_builds.py"],
}
# The release build of 3.14 runs what depends on how the modules are
# compiled -- everything in-process, the exports, the round trips, a process
# ending with a thread inside them -- and the example programs, and leaves
# the rest of the suite, which is about brokers, services and processes and
# the same on either build, to its debug build's session, which runs it on
# the same interpreter version.
SESSION_FILES = {
    "tests-" + SID_PYTHONS[0]: [
        "tests/test_rpc_server_doubles.py", "tests/test_rpc_client_doubles.py", "tests/test_construction.py",
        "tests/test_interface.py", "tests/test_fuzz.py", "tests/test_journal_post.py", "tests/test_route_lookup.py",
        "tests/test_exports.py", "tests/test_round_trip.py", "tests/test_one_call_at_a_time.py",
        "tests/test_process_exit.py", "tests/test_examples.py",
    ],
}
# A debug build shows every warning, where a release build ignores the
# deprecation, import and resource warnings of code other than __main__: its
# processes get a release build's filters, so that what the tests read of
# their output is what a user's would be.
RELEASE_WARNINGS = {"PYTHONWARNINGS": "ignore::DeprecationWarning,ignore::PendingDeprecationWarning,"
                                      "ignore::ImportWarning,ignore::ResourceWarning"}
SID_BROKER_CONFIG = "deprecated_features.permit.transient_nonexcl_queues = false"
# Names the description of the node these sessions share (the root's
# RabbitMQ, with SID_BROKER_CONFIG), as SHARED_BROKER_ENV does for the others.
SID_SHARED_BROKER_ENV = "KELVOR_SID_TEST_BROKER"
# Bounds on one step in the root: building and installing, and the suite.
SID_INSTALL_TIMEOUT = 1200
SID_SUITE_TIMEOUT = 3600


def _sid_run(session, timeout, *args, env=None):
    """Runs ARGS inside the sid root (from the same directory), bounded,
    with the variables in `env` besides the broker's."""
    # The root's own RabbitMQ 4, not the host's shared node: the one
    # tools/test.sh starts for these sessions (SID_SHARED_BROKER_ENV), or
    # else one the run starts (xdist's workers share it).
    env = {"KELVOR_BROKER_CONFIG": os.environ.get("KELVOR_BROKER_CONFIG", SID_BROKER_CONFIG),
           "UV_PYTHON_DOWNLOADS": "never", SHARED_BROKER_ENV: os.environ.get(SID_SHARED_BROKER_ENV, ""),
           **(env or {})}
    session.run("timeout", "-k", "30", str(timeout), "bash", str(ROOT / "tools" / "sid.sh"), "run",
                *args, env=env, external=True)


def _sid_wheel(session, uv, python, python_bin, tmp):
    """The wheel of build/sdist's sdist for the root's python3.X, built in
    the root once per test command for the sessions on that interpreter
    (as _wheel_from_sdist does on the host), where the shared folder is one
    the root sees (/tmp or the project's); otherwise the session's own. The
    release builds' is the wheel dist/ ships, made with the Linux kit (which
    the root sees at the same path); the debug build's is its own."""
    shared = os.environ.get(WHEELS_ENV)
    seen = shared and any(os.path.commonpath([os.path.realpath(shared), p]) == p
                          for p in (os.path.realpath("/tmp"), str(ROOT)))
    out = Path(shared, "sid-py" + python) if seen else tmp / "wheel"

    def build(o, flags=()):
        _sid_run(session, SID_INSTALL_TIMEOUT, uv, "build", "--wheel", "--quiet", "--python", python_bin,
                 "--out-dir", str(o), *flags, str(_sdist()))
    if python == SID_DEBUG_PYTHON:
        return _wheel_once(out, build)
    return _shipped_wheel(session, build, out)


def _sid_possible():
    return sys.platform == "linux" and (os.geteuid() == 0 or bool(os.environ.get("CI")))


def _ensure_sid_root(session):
    """Makes the root now where it can be made (a new machine's first run),
    for a session that uses it from outside."""
    if _sid_possible():
        session.run("timeout", "-k", "30", str(SID_INSTALL_TIMEOUT), "bash", str(ROOT / "tools" / "sid.sh"),
                    "ensure", external=True)


def _sid_suite(session, python, lowest):
    if not _sid_possible():
        session.skip("the sid root needs Linux and root (debootstrap, mounts, chroot)")
    uv = _uv()
    venv = ROOT / ".venv" / ("sid-" + session.name.replace(".", "-"))
    python_bin = str(venv / "bin" / "python")
    tmp = ROOT / "build" / "sid" / session.name
    shutil.rmtree(tmp, ignore_errors=True)
    tmp.mkdir(parents=True)
    constraints = []
    steps = [[uv, "venv", "--quiet", "--allow-existing", "--python", "/usr/bin/python" + python, str(venv)]]
    if lowest:
        floors = tmp / "lowest.txt"
        steps.append([uv, "pip", "compile", "--quiet", "--resolution", "lowest-direct",
                      "--python", python_bin, "--output-file", str(floors), str(ROOT / "pyproject.toml")])
        constraints = ["--constraint", str(floors)]
    for step in steps:
        _sid_run(session, SID_INSTALL_TIMEOUT, *step)
    wheel = _sid_wheel(session, uv, python, python_bin, tmp)
    _sid_run(session, SID_INSTALL_TIMEOUT, uv, "pip", "install", "--quiet", COMPILE, "--python", python_bin,
             f"{wheel}[test]", str(ROOT / "testing"), "--reinstall-package", "kelvor_lib",
             "--reinstall-package", "kelvor-testing", *constraints)
    _sid_run(session, 60, python_bin, "-c", "import sys, pika, requests, subprocess\n"
             "print('Python %d.%d.%d' % sys.version_info[:3],"
             " 'pika', pika.__version__, 'requests', requests.__version__)\n"
             "from kelvor_testing.broker import find_rabbitmq_server as f\n"
             "print(subprocess.run(['dpkg-query', '-W', 'rabbitmq-server'], stdout=subprocess.PIPE,"
             " universal_newlines=True).stdout.strip(), f())\n"
             "print('KELVOR_BROKER_CONFIG:', repr(__import__('os').environ.get('KELVOR_BROKER_CONFIG')))")
    junit = _junit(session.name)
    args = session.posargs or [*SESSION_FILES.get(session.name, []), *_skips(session, lowest)]
    _sid_run(session, SID_SUITE_TIMEOUT, python_bin, "-m", "pytest", "-p", "no:cacheprovider",
             f"--junitxml={junit}", *_xdist(args, DEBUG_XDIST_WORKERS if python == SID_DEBUG_PYTHON else XDIST_WORKERS),
             *args, env=RELEASE_WARNINGS if python == SID_DEBUG_PYTHON else None)


@nox.session(name="tests-" + SID_PYTHONS[0], venv_backend="none", tags=["pytest"], requires=["sdist"])
def tests_sid_oldest(session):
    """The suite on Debian sid's CPython 3.14 with the newest pika and requests,
    against sid's RabbitMQ 4 (in the root tools/sid.sh keeps)."""
    _sid_suite(session, SID_PYTHONS[0], lowest=False)


@nox.session(name="tests-" + SID_PYTHONS[-1], venv_backend="none", tags=["pytest"], requires=["sdist"])
def tests_sid_newest(session):
    """The suite on Debian sid's CPython 3.15 with the newest pika and requests,
    against sid's RabbitMQ 4 (in the root tools/sid.sh keeps)."""
    _sid_suite(session, SID_PYTHONS[-1], lowest=False)


@nox.session(name="tests-" + SID_DEBUG_PYTHON, venv_backend="none", tags=["pytest"], requires=["sdist"])
def tests_sid_debug(session):
    """The suite on Debian sid's CPython 3.14 debug build (Py_DEBUG), with
    modules built as a debug build: every reference counted, the C API's
    asserts on, and the reference-leak checks that need that count."""
    _sid_suite(session, SID_DEBUG_PYTHON, lowest=False)


@nox.session(name="lowest-" + SID_PYTHONS[-1], venv_backend="none", tags=["pytest"], requires=["sdist"])
def lowest_sid(session):
    """`lowest` on Debian sid's CPython 3.15, against sid's RabbitMQ 4: the
    floors must hold on the newest interpreter too."""
    _sid_suite(session, SID_PYTHONS[-1], lowest=True)


# An older system as users still run it: Debian 11 (glibc 2.31) in the
# root tools/root.sh keeps (tools/roots/bullseye.sh), with its own CPython
# 3.9 and pip, GCC 10 and RabbitMQ 3.8.9. The shipped cp39 wheel is
# installed there with that pip and meets that broker in the round trip,
# the journal, the lookup and the process exit; the sdist is built there
# with that GCC, the oldest compiler the README names.
BULLSEYE_PYTHON = "3.9"
BULLSEYE_FILES = ["tests/test_round_trip.py", "tests/test_journal_post.py", "tests/test_route_lookup.py",
                  "tests/test_process_exit.py"]
# What the suite needs there besides the wheel and the support package
# (pip of Debian 11 resolves them for its own interpreter).
BULLSEYE_TEST_REQUIREMENTS = ["pytest>=7", "pytest-timeout>=2.1", "pytest-xdist>=3"]


def _root_run(session, name, timeout, *args, env=None):
    session.run("timeout", "-k", "30", str(timeout), "bash", str(ROOT / "tools" / "root.sh"), name, "run",
                *args, env={"PIP_DISABLE_PIP_VERSION_CHECK": "1", **(env or {})}, external=True)


@nox.session(name="tests-bullseye", venv_backend="none", tags=["pytest"], requires=["sdist"])
def tests_bullseye(session):
    """The shipped cp39 wheel on Debian 11's own CPython 3.9, installed with
    its own pip, against its own RabbitMQ 3.8.9; then the sdist built there
    with its GCC 10 and its four modules imported."""
    if not _sid_possible():
        session.skip("the Debian 11 root needs Linux and root (mmdebstrap, mounts, chroot)")
    host_python = shutil.which("python" + BULLSEYE_PYTHON)
    if not host_python:
        session.skip(f"no python{BULLSEYE_PYTHON} here to build the cp39 wheel with")
    wheel = _wheel_from_sdist(session, host_python)
    tmp = ROOT / "build" / "bullseye"
    shutil.rmtree(tmp, ignore_errors=True)
    tmp.mkdir(parents=True)
    venv = ROOT / ".venv" / "bullseye"
    python_bin = str(venv / "bin" / "python")
    _root_run(session, "bullseye", SID_INSTALL_TIMEOUT, "python3", "-m", "venv", "--clear", str(venv))
    _root_run(session, "bullseye", SID_INSTALL_TIMEOUT, python_bin, "-m", "pip", "install", "--quiet",
              str(wheel), str(ROOT / "testing"), *BULLSEYE_TEST_REQUIREMENTS)
    _root_run(session, "bullseye", 60, python_bin, "-c", "import sys, pika, requests, subprocess, platform\n"
              "print('Python %d.%d.%d' % sys.version_info[:3], 'glibc', platform.libc_ver()[1],"
              " 'pika', pika.__version__, 'requests', requests.__version__)\n"
              "print(subprocess.run(['dpkg-query', '-W', 'rabbitmq-server', 'g++', 'python3-pip'],"
              " stdout=subprocess.PIPE, universal_newlines=True).stdout.strip())")
    junit = _junit(session.name)
    # Arguments given (tools/test.sh's pytest-only runs) narrow these files,
    # never widen them: the venv holds only what they need.
    paths = [a for a in session.posargs if a.split("::")[0].endswith(".py") or a.startswith("tests")]
    files = [p for p in paths if p.split("::")[0] in BULLSEYE_FILES] if paths else BULLSEYE_FILES
    if not files:
        session.skip(f"none of the tests given runs on Debian 11 (only {', '.join(BULLSEYE_FILES)})")
    args = [*files, *(a for a in session.posargs if a not in paths)]
    # Its own RabbitMQ: the shared nodes are the host's and sid's.
    _root_run(session, "bullseye", SID_SUITE_TIMEOUT, python_bin, "-m", "pytest", "-p", "no:cacheprovider",
              f"--junitxml={junit}", *_xdist(args, XDIST_WORKERS), *args, env=_pytest_env(own_broker=True))
    if session.posargs:
        return
    # The sdist as pip builds it there (its build isolation, scikit-build-core
    # from the index, Debian's CMake, Ninja and GCC 10), in place of the
    # wheel, and the round trip on it.
    built = tmp / "from-sdist"
    _root_run(session, "bullseye", SID_INSTALL_TIMEOUT, python_bin, "-m", "pip", "wheel", "--quiet",
              "--no-deps", "--wheel-dir", str(built), str(_sdist()), env={"CXX": "g++", "CC": "gcc"})
    (from_sdist,) = built.glob("*.whl")
    _root_run(session, "bullseye", SID_INSTALL_TIMEOUT, python_bin, "-m", "pip", "install", "--quiet",
              "--no-deps", "--force-reinstall", str(from_sdist))
    junit = _junit(session.name + "-sdist")
    _root_run(session, "bullseye", SID_SUITE_TIMEOUT, python_bin, "-m", "pytest", "-p", "no:cacheprovider",
              f"--junitxml={junit}", *_xdist([], XDIST_WORKERS), "tests/test_round_trip.py",
              env=_pytest_env(own_broker=True))


# Every Linux wheel, the macOS ones (made from tools/macos.sh's bundles) and
# the sdist in dist/, with SHA256SUMS: the release, made here.
RELEASE_NEEDS = ["sdist", "macos", *(f"wheel-{v}" for v in PYTHONS), *(f"wheel-{v}" for v in SID_PYTHONS)]


def _sid_shipped(session, python):
    if not _sid_possible():
        session.skip("the sid root needs Linux and root (debootstrap, mounts, chroot)")
    tmp = ROOT / "build" / "sid" / session.name
    shutil.rmtree(tmp, ignore_errors=True)
    tmp.mkdir(parents=True)
    wheel = _sid_wheel(session, _uv(), python, "/usr/bin/python" + python, tmp)
    session.log(f"dist/{wheel.name}")


@nox.session(name="wheel-" + SID_PYTHONS[0], venv_backend="none", requires=["sdist"])
def wheel_sid_oldest(session):
    """The wheel dist/ ships for CPython 3.14, built in the sid root with the
    Linux kit (the suite runs on it in tests-3.14)."""
    _sid_shipped(session, SID_PYTHONS[0])


@nox.session(name="wheel-" + SID_PYTHONS[-1], venv_backend="none", requires=["sdist"])
def wheel_sid_newest(session):
    """The wheel dist/ ships for CPython 3.15, built in the sid root with the
    Linux kit (the suite runs on it in tests-3.15)."""
    _sid_shipped(session, SID_PYTHONS[-1])


@nox.session(venv_backend="none", requires=RELEASE_NEEDS)
def release(session):
    """dist/ as a release: the sdist, every Linux wheel (put there by the
    sessions that made them), the macOS wheels made now from tools/macos.sh's
    bundles and checked as the bundles were, `twine check` on all of them,
    and SHA256SUMS. tools/release.sh runs this with what it needs."""
    if not _sid_possible():
        session.skip("a release needs the 3.14 and 3.15 wheels, built in the sid root (Linux and root)")
    _fill_the_gaps()
    sdist = _sdist()
    versions = PYTHONS + SID_PYTHONS
    macos = ROOT / "build" / "macos"
    for old in DIST.glob("*-macosx_*.whl"):
        old.unlink()
    session.run(sys.executable, str(ROOT / "tools" / "macos" / "wheel.py"), str(sdist), str(DIST),
                *(str(macos / v) for v in versions), external=True)
    for v in versions:
        (wheel,) = DIST.glob(f"kelvor_lib-*-cp{v.replace('.', '')}-*-macosx_*.whl")
        session.run(sys.executable, str(ROOT / "tools" / "macos" / "check.py"), "--python-exports",
                    str(macos / f"{v}.exports"), "--wheels", str(wheel), external=True)
    expected = {sdist.name} | {w.name for w in DIST.glob("*.whl")}
    tags = sorted(w.name.split("-")[2] + (" macOS" if "macosx" in w.name else " Linux") for w in DIST.glob("*.whl"))
    want = sorted(f"cp{v.replace('.', '')} {p}" for v in versions for p in ("Linux", "macOS"))
    others = sorted(p.name for p in DIST.iterdir() if p.name not in expected and p.name != "SHA256SUMS")
    if tags != want or others:
        session.error(f"dist/ holds {tags} and {others}; a release is exactly {want} and the sdist "
                      "(bash tools/release.sh starts from an empty dist/)")
    files = sorted(DIST / n for n in expected)
    tools = subprocess.run(["bash", str(ROOT / "tools" / "linux.sh"), "tools"], check=True,
                           stdout=subprocess.PIPE, universal_newlines=True).stdout.split()[-1]
    session.run(str(Path(tools, "twine")), "check", "--strict", *map(str, files), external=True)
    sums = "".join(f"{hashlib.sha256(f.read_bytes()).hexdigest()}  {f.name}\n" for f in files)
    (DIST / "SHA256SUMS").write_text(sums)
    session.log(f"dist/SHA256SUMS: {len(files)} files")


def summary():
    """Prints the pytest sessions' counts from their JUnit XML (failures and
    errors count as failed, skips not at all); returns whether any failed."""
    passed = failed = 0
    for junit in sorted(RESULTS.glob("*.xml")):
        for suite in ET.parse(junit).getroot().iter("testsuite"):
            bad = int(suite.get("failures", 0)) + int(suite.get("errors", 0))
            passed += int(suite.get("tests", 0)) - int(suite.get("skipped", 0)) - bad
            failed += bad
    print("%d passed, %d failed" % (passed, failed))
    return failed > 0


if __name__ == "__main__" and sys.argv[1:] == ["--summary"]:
    sys.exit(summary())
if __name__ == "__main__" and sys.argv[1:] == ["--sid-broker-config"]:
    print(SID_BROKER_CONFIG)  # for tools/test.sh, which starts their shared node
