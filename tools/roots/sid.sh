# The Debian sid root (tools/root.sh sid ...): the newest CPythons
# (python3.14, python3.15, with headers, and 3.14's debug build) and the
# newest RabbitMQ. Measured: 26 s to make on a quiet machine, 930 MB.
MIRROR=http://deb.debian.org/debian
SUITE=sid
PACKAGES=(
    python3.14 python3.14-dev python3.14-venv
    python3.15 python3.15-dev python3.15-venv
    python3.14-dbg  # CPython's debug build (Py_DEBUG): reference counts and the C API's asserts
    g++ cmake ninja-build
    git        # benchmarks/run.py records the commit
    iproute2   # the Guide's tests give the examples a network namespace of their own
    ca-certificates
    rabbitmq-server
)
