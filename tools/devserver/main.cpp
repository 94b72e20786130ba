// halvora_devserver: a development management server for the agent. See
// usageText() in options.cpp for what it offers.
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <thread>

#include "core/fs.h"
#include "options.h"
#include "routes.h"
#include "tls_material.h"

using namespace halvora;
using namespace halvora::devserver;

namespace {

// Returns the exit status of the process: 1 when set-up, binding or serving fails, 0 after an
// ordinary stop. The data directory is prepared first because the TLS files are written below it.
// The route handlers keep a reference to ctx, a local of this function, so ctx must stay in scope
// for as long as the server serves.
int run(const Options& opts) {
  DataStore store(opts.dataDir);
  if (auto s = store.prepare(); !s) {
    std::fprintf(stderr, "devserver: %s\n", s.error().message().c_str());
    return 1;
  }

  std::unique_ptr<httplib::Server> server;
  std::string caPath;
  if (opts.tls) {
    auto tls = ensureTlsMaterial(store.path("tls"));
    if (!tls) {
      std::fprintf(stderr, "devserver: %s\n", tls.error().message().c_str());
      return 1;
    }
    // An absolute path lets an agent started in another directory open the CA file. realpath
    // allocates its result with malloc, hence the free deleter; when it fails, the path is used as
    // it was given.
    auto abs = std::unique_ptr<char, decltype(&free)>(realpath(tls->caCert.c_str(), nullptr), &free);
    caPath = abs ? abs.get() : tls->caCert;
    server = std::make_unique<httplib::SSLServer>(tls->serverCert.c_str(), tls->serverKey.c_str());
  } else {
    server = std::make_unique<httplib::Server>();
  }
  if (!server->is_valid()) {
    std::fprintf(stderr, "devserver: cannot set up the server\n");
    return 1;
  }

  ServerContext ctx{opts, store, caPath};
  server->new_task_queue = [] { return new httplib::ThreadPool(8); };
  // 64u << 20 is 67108864 bytes, or 64 MiB, the largest request body accepted.
  server->set_payload_max_length(64u << 20);
  server->set_keep_alive_max_count(1000);
  // Answers on reused connections must not wait for delayed acknowledgements.
  server->set_tcp_nodelay(true);
  // A stop waits for idle kept-alive connections: keep that wait short.
  server->set_keep_alive_timeout(2);
  addApiRoutes(*server, ctx);
  addAdminRoutes(*server, ctx);
  addLokiRoutes(*server, ctx);
  addTestRoutes(*server, ctx);
  addRawAnswers(*server, ctx);
  addRequestRecorder(*server, ctx);
  if (!opts.quiet) {
    server->set_logger([](const httplib::Request& req, const httplib::Response& res) {
      std::fprintf(stderr, "devserver: %s %s %d\n", req.method.c_str(), req.path.c_str(), res.status);
    });
  }

  int port = opts.port;
  // Both ways of binding end in one check: bind_to_any_port gives the chosen port or a negative
  // number, and a failed fixed port is turned into -1.
  if (port == 0) {
    port = server->bind_to_any_port("127.0.0.1");
  } else if (!server->bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    std::fprintf(stderr, "devserver: cannot listen on 127.0.0.1:%d\n", opts.port);
    return 1;
  }

  // SIGINT and SIGTERM stop the server from a thread of their own.
  sigset_t stopSignals;
  // The signals are blocked before the stopper and the worker threads start, since new threads
  // inherit the mask. Otherwise a signal could end the process by its default action instead of
  // waiting for sigwait.
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    server->stop();
  });

  // The port is known only after binding, so the line comes here. Without the flush, a program
  // reading standard output through a pipe could wait for it indefinitely.
  std::printf("listening on %s://127.0.0.1:%d\n", opts.tls ? "https" : "http", port);
  std::fflush(stdout);
  const bool ok = server->listen_after_bind();
  if (!ok) std::fprintf(stderr, "devserver: the server stopped with an error\n");
  kill(getpid(), SIGTERM);  // wakes the stopper if the server ended by itself
  stopper.join();
  return ok ? 0 : 1;
}

}  // namespace

// Exit status 2 means bad arguments. Help is looked at only after a successful parse, so "--help
// --bogus" reports the unknown flag.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto opts = parseOptions(args);
  if (!opts) {
    std::fprintf(stderr, "halvora_devserver: %s\n\n%s", opts.error().message().c_str(), usageText().c_str());
    return 2;
  }
  if (opts->help) {
    std::fputs(usageText().c_str(), stdout);
    return 0;
  }
  return run(*opts);
}
