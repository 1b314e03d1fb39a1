# The Debian 11 root (tools/root.sh bullseye ...): an older system as users
# still run it -- glibc 2.31, its own CPython 3.9 and pip, GCC 10 (the
# oldest compiler the README names) and RabbitMQ 3.8.9 -- where the shipped
# cp39 wheel is installed and the sdist is built.
MIRROR=http://deb.debian.org/debian
SUITE=bullseye
# Made behind the sid root (tools/root.sh), which the longest sessions wait for.
BUILD_NICE=10
PACKAGES=(
    python3 python3-dev python3-venv python3-pip
    g++ cmake ninja-build
    ca-certificates
    rabbitmq-server
)
