"""Processes that run the library the way a deployment does, one RpcServer or
RpcClient each; started with ``python -m kelvor_testing.procs.serve`` and
``python -m kelvor_testing.procs.call``."""
