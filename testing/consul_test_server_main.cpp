// The consul-test-server program: the test server on a fixed or ephemeral
// port, for end-to-end tests and for trying the suite by hand.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <iostream>

#include "common/core/options.h"
#include "testing/consul_test_server.h"

namespace ztest {

int ConsulTestServerMain(int argc, char** argv) {
  core::FlagSet flags("consul-test-server");
  std::int64_t* port = flags.Int("port", 0, "listen on 127.0.0.1:`port` (0: a free port)");
  std::string* token = flags.String("token", "", "the ACL `token` every request must carry (empty: none)");
  std::string* fixture = flags.String("fixture", "", "JSON `file` with nodes, services, checks and keys");
  // As the suite's programs do: complaints on standard error, the help on
  // standard output; 0 for help, 2 for a bad option, 3 for a stray word.
  flags.SetUsage([&flags] {
    std::cout << "consul-test-server - Help\n\nUsage:\n"
                 "  consul-test-server help | [-port 0] [-token T] [-fixture file.json]\n\n"
                 "Serves a Consul agent's HTTP interface from memory and prints its address;\n"
                 "SIGINT or SIGTERM ends it.\n\nOption Details:\n";
    flags.PrintDefaults(&std::cout);
  });
  if (auto r = flags.Parse(argc, argv); !r) return r.error().Is(core::ErrHelp) ? 0 : 2;
  if (flags.NArg() == 1 && flags.Arg(0) == "help") {
    flags.Usage();
    return 0;
  }
  if (flags.NArg() > 0) {
    std::cerr << "consul-test-server: unexpected argument " << flags.Arg(0) << "\n";
    flags.Usage();
    return 3;
  }
  if (*port < 0 || *port > 65535) {
    std::cerr << "consul-test-server: invalid port " << *port << "\n";
    return 2;
  }
  Config cfg;
  if (!fixture->empty()) {
    auto loaded = LoadFixture(*fixture);
    if (!loaded) {
      std::cerr << "consul-test-server: " << loaded.error().text() << "\n";
      return 1;
    }
    cfg = std::move(*loaded);
  }
  if (flags.IsSet("token")) cfg.token = *token;

  // Block the stop signals before the server threads start, so that they
  // inherit the mask and only sigwait below sees the signals.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto server = ConsulTestServer::Listen(std::move(cfg), int(*port));
  if (!server) {
    std::cerr << "consul-test-server: " << server.error().text() << "\n";
    return 1;
  }
  std::cout << (*server)->address() << std::endl;
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}

}  // namespace ztest
