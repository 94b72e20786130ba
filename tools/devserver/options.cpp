/*
 * Turns the command line into an Options value and holds the help text. parseOptions walks the
 * arguments from left to right over an Options that starts at its defaults, and passes numbers to
 * parseInt for a range check. The first bad argument ends the parse, so the caller gets either a
 * complete Options or an error message. The help text is separate from the parser: a new flag has
 * to be added to both.
 */
#include "options.h"

#include <charconv>

namespace halvora::devserver {
namespace {

// Accepts text only when the whole of it is a decimal number from lo to hi, both included.
// from_chars stops at the first character it cannot use, so "80x" leaves end short of the text's
// end and is refused. Empty text, a leading "+" or space, and numbers too large for int are
// refused as well.
Result<int> parseInt(const std::string& flag, const std::string& text, int lo, int hi) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < lo || v > hi) {
    return fail("invalid value \"" + text + "\" for " + flag);
  }
  return v;
}

}  // namespace

std::string usageText() {
  return R"(Usage: halvora_devserver [flags]

A development management server for halvora_agent. It listens on 127.0.0.1
only and prints "listening on <url>" once it accepts connections.

Flags:
  --port N                    TCP port; 0 (the default) picks a free one
  --data DIR                  data directory (default ./devserver-data)
  --tls                       serve HTTPS with a CA and server certificate
                              generated into DIR/tls (point the agent's
                              server.ca at DIR/tls/ca.pem)
  --loki-user NAME            basic-auth user of the Loki push endpoint
  --loki-password SECRET      its password (pushes are refused without both)
  --desired-state-status N    answer /api/desired-state with status N
  --reconciliation-status N   answer /api/reconciliation-result with status N
  --quiet                     no line per request on standard error
  -h, --help                  this text

Endpoints (answers in the encoding the Accept header names, JSON or
MessagePack; request bodies decoded by their Content-Type):
  POST /api/registration      issues a random key; "ca" is the CA path (TLS)
  POST /api/update            answers with queued tasks and server state
  POST /api/metrics           stores the submission, answers status success
                              (or DIR/metrics_response.json when present)
  GET  /api/logs/config       serves DIR/logs_config.json
  POST /api/desired-state     serves DIR/desired_state.json (404 when absent)
  POST /api/reconciliation-result   stores the results
  POST /loki/api/v1/push      stores Loki streams (HTTP basic auth)
  POST /admin/tasks           queues tasks: a JSON object (key -> task) or list
  POST /admin/state           sets the server state of the next update answer
  ANY  /redirect/N/PATH       redirects N times (307), then to /PATH
  ANY  /redirect-to?to=URL    redirects once (307) to URL
  ANY  /status/N              answers with status N

Data directory:
  requests/NNNNNN.json        every request received, body decoded, as JSON
  queue/tasks.json            tasks for the next update answer (consumed once)
  queue/state.json            server state for the next update answer (consumed once)
  metrics/, reconciliation/, loki/   stored submissions, results and streams
  raw/PATH                    when present, the answer to PATH, sent as it is
                              (status 200; gzip-encoded when raw/PATH.gzip
                              exists): a hostile or broken server for tests
)";
}

// A flag given twice keeps its last value, as each occurrence simply assigns the field again.
Result<Options> parseOptions(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string flag = a;
    std::optional<std::string> inlineValue;
    // Splits at the first "=" only, so "--data=a=b" gives the flag "--data" and the value "a=b".
    // Short flags and bare words are left whole.
    if (auto eq = a.find('='); a.starts_with("--") && eq != std::string::npos) {
      flag = a.substr(0, eq);
      inlineValue = a.substr(eq + 1);
    }
    // Gives the flag's value: the text after "=" if there was one, even when empty, otherwise the
    // next argument. Taking the next argument advances i, so the loop does not read it again as a
    // flag; a branch must therefore call this at most once. The next argument is taken whatever it
    // looks like, so "--data --tls" names a directory "--tls".
    auto value = [&]() -> Result<std::string> {
      if (inlineValue) return *inlineValue;
      if (i + 1 >= args.size()) return fail("flag needs an argument: " + flag);
      return args[++i];
    };
    if (flag == "-h" || flag == "--help") {
      o.help = true;
    } else if (flag == "--tls") {
      o.tls = true;
    } else if (flag == "--quiet") {
      o.quiet = true;
    } else if (flag == "--port" || flag == "--desired-state-status" || flag == "--reconciliation-status") {
      auto v = value();
      if (!v) return fail(v.error());
      const bool isPort = flag == "--port";
      // Ports run from 0 to 65535 and statuses from 100 to 599, so "--port 70000" and
      // "--desired-state-status 99" are both errors.
      auto n = parseInt(flag, *v, isPort ? 0 : 100, isPort ? 65535 : 599);
      if (!n) return fail(n.error());
      if (isPort) o.port = *n;
      else if (flag == "--desired-state-status") o.desiredStateStatus = *n;
      else o.reconciliationStatus = *n;
    } else if (flag == "--data" || flag == "--loki-user" || flag == "--loki-password") {
      auto v = value();
      if (!v) return fail(v.error());
      if (flag == "--data") o.dataDir = *v;
      else if (flag == "--loki-user") o.lokiUser = *v;
      else o.lokiPassword = *v;
    } else {
      // Bare words end up here too. The message shows the argument as typed, with any "=value"
      // part.
      return fail("unknown flag: " + a);
    }
  }
  return o;
}

}  // namespace halvora::devserver
