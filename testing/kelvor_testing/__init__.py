"""Development support for kelvor_lib, shared by the tests, the demo, the
benchmarks and the wheel smoke test:

    kelvor_testing.broker    Broker: a private RabbitMQ node on 127.0.0.1,
                             its rabbitmq.conf and rabbitmqctl
    kelvor_testing.services  LoggerService, WorkflowService: local HTTP stand-ins;
                             HungPeer: one that takes connections, never answers
    kelvor_testing.rpc_services  Echo, Reverse, Raises (ServiceFailure), sleeping():
                             the services handed to servers
    kelvor_testing.tls       Certificates: a private CA, server and client
                             certificates (the openssl program)
    kelvor_testing.serving   ServerThread: an RpcServer on a background thread
    kelvor_testing.procs     serve / call: serving and calling processes
                             (python -m kelvor_testing.procs.serve --help)
    kelvor_testing.reference the library's steps in plain Python: what the
                             fuzz tests compare against and the benchmarks'
                             plain-pika baseline

Only kelvor_testing.serving and kelvor_testing.procs import kelvor_lib, and
only when used, so the rest works before the library is built.
"""
