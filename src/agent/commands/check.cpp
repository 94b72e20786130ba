// halvora_agent check: is the configuration right, and can this host reach
// the server? One line per check on standard output, "ok", "warning" or
// "failed" with the reason; exit status 1 when any failed.
//
// It changes nothing: the configuration file is only read (the settings
// loaded at start never save here), no state file is opened, and the one
// request to the server is a GET of the address's root, which no server
// route acts upon and which carries no key: no registration, no update.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agent/commands/commands.h"
#include "agent/cron/schedule.h"
#include "core/fs.h"
#include "core/http/ca_certificates.h"
#include "core/http/http_client.h"
#include "core/log.h"
#include "core/process.h"
#include "core/strings.h"
#include "core/text.h"
#include "core/yaml/reader.h"
#include "services/settings/settings_service.h"

namespace halvora {
namespace {

// The values index kWords in Report::add, so both lists must keep the same order.
enum class Level { Ok, Warning, Failed };

// Prints each result as it arrives and remembers only whether one has failed. A later ok does not
// clear that, and warnings leave the exit status at 0.
class Report {
 public:
  // The level word is padded to eight columns so the check names line up: "ok" gets six spaces
  // after it, "warning" one.
  void add(Level level, std::string_view check, std::string_view reason) {
    static constexpr std::string_view kWords[] = {"ok", "warning", "failed"};
    // Reasons may quote the file or a peer: one line each, whatever they hold.
    consoleLine(fmt::format("{:<8}{}: {}", kWords[static_cast<int>(level)], check, escapeControls(reason)));
    failed_ = failed_ || level == Level::Failed;
  }
  bool failed() const { return failed_; }

 private:
  bool failed_ = false;
};

// Reads the file again rather than judging the settings already loaded, in three stages: reading,
// YAML syntax, decoding. The first stage that fails ends the check, so exactly one line is
// reported. A missing file is only a warning, because the defaults then apply.
void checkFile(Report& report, const SettingsService& settings) {
  const std::string& path = settings.filePath();
  auto text = readFile(path, yaml::kMaxYamlBytes);
  if (!text) {
    if (text.error().isNotFound()) {
      report.add(Level::Warning, "configuration", path + " not found; the defaults apply");
    } else {
      report.add(Level::Failed, "configuration", text.error().message());
    }
    return;
  }
  try {
    (void)YAML::Load(*text);
  } catch (const YAML::Exception& e) {
    report.add(Level::Failed, "configuration",
               fmt::format("{}: line {} column {}: {}", path, e.mark.line + 1, e.mark.column + 1, e.msg));
    return;
  }
  // Decoded into a throwaway object, so the configuration in effect stays as it was loaded.
  Config scratch;
  if (auto st = decodeConfig(*text, scratch); !st) {
    std::string why = st.error().message();
    // Joins a multi-line decoding error with spaces before the report escapes control characters.
    std::replace(why.begin(), why.end(), '\n', ' ');
    report.add(Level::Failed, "configuration", path + ": " + why);
    return;
  }
  report.add(Level::Ok, "configuration", path + " parses");
}

// Runs each schedule in use through the cron parser. Schedules of features that are switched off
// are skipped without a line, so a bad expression there does not fail the check.
void checkSchedules(Report& report, const Config& c) {
  struct Entry {
    const char* key;
    std::string expression;
    bool used;
  };
  // An empty metrics interval becomes "@every 60s" here and so never reaches the empty case below.
  const Entry entries[] = {
      // The agent takes server.updates as written and trims the others.
      {"server.updates", c.Server.Updates, true},
      {"clamav.scan_schedule", trimSpace(c.ClamAV.ScanSchedule), c.ClamAV.Enabled},
      {"clamav.database_update_schedule", trimSpace(c.ClamAV.DatabaseUpdateSchedule), c.ClamAV.Enabled},
      {"logs.collection_schedule", trimSpace(c.Logs.CollectionSchedule), c.Logs.Enabled},
      {"metrics.submit_interval", c.Metrics.SubmitInterval.empty() ? "@every 60s" : c.Metrics.SubmitInterval,
       c.Metrics.Enabled && c.Metrics.SubmitToServer},
  };
  for (const auto& e : entries) {
    if (!e.used) continue;
    const std::string check = std::string("schedule ") + e.key;
    // For the other schedules empty means no job, which is fine. An empty server.updates goes on
    // to the parser, whose verdict is reported.
    if (e.expression.empty() && std::string_view(e.key) != "server.updates") {
      report.add(Level::Ok, check, "empty: the job is not scheduled");
      continue;
    }
    auto parsed = cron::parseSchedule(e.expression);
    if (!parsed) {
      report.add(Level::Failed, check, goQuote(e.expression) + ": " + parsed.error().message());
    } else {
      report.add(Level::Ok, check, goQuote(e.expression));
    }
  }
}

// The address's scheme and host, or why it is not a URL the agent can use.
Status checkAddress(Report& report, const std::string& address) {
  const size_t sep = address.find("://");
  const std::string scheme = sep == std::string::npos ? "" : address.substr(0, sep);
  const std::string rest = sep == std::string::npos ? "" : address.substr(sep + 3);
  const std::string host = rest.substr(0, rest.find_first_of("/?#"));
  if ((scheme != "https" && scheme != "http") || host.empty() || host.find_first_of(" \t") != std::string::npos) {
    report.add(Level::Failed, "server.address", goQuote(address) + " is not an http or https URL with a host");
    // The caller looks only at whether there was an error; the reason is already in the report.
    return fail("bad address");
  }
  // Plain http is a warning and still returns success, so the server is contacted all the same.
  if (scheme == "http") {
    report.add(Level::Warning, "server.address", address + " is plain http: keys and data travel unencrypted");
  } else {
    report.add(Level::Ok, "server.address", address);
  }
  return {};
}

// The PEM the server client would trust, or nullopt for the system's store.
std::optional<std::string> checkCa(Report& report, const std::string& path) {
  if (path.empty()) {
    report.add(Level::Ok, "server.ca", "not set: the system's certificate store is used");
    return std::nullopt;
  }
  auto pem = loadCaCertificates(path);
  if (!pem) {
    report.add(Level::Failed, "server.ca", path + ": " + pem.error().message());
    // The caller sees the same nullopt as for an unset path, so the server check still runs,
    // without this certificate.
    return std::nullopt;
  }
  report.add(Level::Ok, "server.ca", path + " holds a PEM certificate");
  return *pem;
}

// Sends one GET and counts any response as reachable: the status is printed but not judged, so a
// 404 gives an ok line. A client that cannot be created or a request that returns an error is a
// failure.
void checkServer(Report& report, const std::string& address, std::optional<std::string> caPem) {
  HttpClientOptions o;
  o.connectTimeout = std::chrono::seconds(10);
  o.requestTimeout = std::chrono::seconds(20);
  o.stopAfterRedirects = 0;
  o.proxy.clear();
  o.maxResponseBodyBytes = 64 * 1024;
  // Noted before caPem is moved into the options, so the message at the end does not depend on a
  // moved-from value.
  const bool privateCa = caPem.has_value();
  o.caPem = std::move(caPem);
  auto client = HttpClient::create(std::move(o));
  if (!client) {
    report.add(Level::Failed, "server", client.error().message());
    return;
  }
  HttpRequest req;
  req.method = "GET";
  req.url = address + "/";
  auto resp = (*client)->Do(req);
  if (!resp) {
    report.add(Level::Failed, "server", "cannot reach " + address + ": " + resp.error().message());
    return;
  }
  std::string how = address.starts_with("https://")
                        ? (privateCa ? ", TLS verified against server.ca" : ", TLS verified against the system's store")
                        : "";
  report.add(Level::Ok, "server", fmt::format("{} answered (HTTP {}{})", address, resp->status, how));
}

// Tries the port by binding it without listening. Only a number outside 1 to 65535 is a failure;
// socket and bind errors are warnings.
void checkMetricsPort(Report& report, const MetricsConfig& m) {
  if (!m.Enabled) {
    report.add(Level::Ok, "metrics.port", "the endpoint is disabled");
    return;
  }
  // Zero is replaced by 9100 before the range test, so a port of 0 passes it.
  const int port = m.Port == 0 ? 9100 : static_cast<int>(m.Port);
  if (port < 1 || port > 65535) {
    report.add(Level::Failed, "metrics.port", fmt::format("{} is not a TCP port", port));
    return;
  }
  // Bound as the endpoint binds it (all interfaces), and let go at once.
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Both addresses are declared outside the branches because addr points into one of them until
  // bind is called.
  sockaddr_in6 a6{};
  sockaddr_in a4{};
  sockaddr* addr = reinterpret_cast<sockaddr*>(&a6);
  socklen_t len = sizeof a6;
  if (fd >= 0) {
    // With IPV6_V6ONLY off, the one socket covers IPv4 as well, so a port held by an IPv4 listener
    // is noticed too.
    int no = 0;
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_any;
    a6.sin6_port = htons(static_cast<uint16_t>(port));
  } else {
    // Without IPv6 sockets the same port is tried over IPv4 alone.
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    a4.sin_family = AF_INET;
    a4.sin_addr.s_addr = htonl(INADDR_ANY);
    a4.sin_port = htons(static_cast<uint16_t>(port));
    addr = reinterpret_cast<sockaddr*>(&a4);
    len = sizeof a4;
  }
  if (fd < 0) {
    report.add(Level::Warning, "metrics.port", "cannot open a socket: " + errnoText(errno));
    return;
  }
  // Lets bind succeed while old connections on the port linger in TIME_WAIT; a listening socket
  // still gives EADDRINUSE.
  int yes = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  const int rc = ::bind(fd, addr, len);
  // Saved at once, because close may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (rc == 0) {
    report.add(Level::Ok, "metrics.port", fmt::format("{} is free", port));
  } else if (err == EADDRINUSE) {
    // The usual holder is the agent itself, already running.
    report.add(Level::Warning, "metrics.port", fmt::format("{} is in use (by a running agent?)", port));
  } else {
    report.add(Level::Warning, "metrics.port", fmt::format("{}: bind: {}", port, errnoText(err)));
  }
}

// Looks up the external programs by name. A missing one is a warning, and the two ClamAV tools are
// looked for only when that module is enabled.
void checkTools(Report& report, const Config& c) {
  struct Tool {
    const char* name;
    const char* module;
    bool used;
  };
  const Tool tools[] = {
      {"lshw", "pci", true},
      {"apt-get", "apt", true},
      {"dpkg-query", "apt", true},
      {"clamscan", "clamav", c.ClamAV.Enabled},
      {"cpulimit", "clamav", c.ClamAV.Enabled},
  };
  for (const auto& t : tools) {
    if (!t.used) continue;
    const std::string check = std::string("tool ") + t.name;
    if (auto found = lookPath(t.name)) {
      report.add(Level::Ok, check, *found);
    } else {
      report.add(Level::Warning, check, std::string("not found in $PATH: the ") + t.module + " module cannot use it");
    }
  }
}

void checkPrivileges(Report& report) {
  // The effective uid is what counts, so a start through sudo passes.
  if (::geteuid() == 0) {
    report.add(Level::Ok, "privileges", "running as root");
  } else {
    report.add(Level::Warning, "privileges",
               fmt::format("running as uid {}: the agent runs as root to manage the host", ::geteuid()));
  }
}

}  // namespace

// Runs every check even after one has failed, so a single run shows all the problems. The file
// check rereads the file, while the others judge the configuration loaded at start.
int runCheck(const cli::Invocation&) {
  const SettingsService& settings = GetSettingsInstance();
  const Config& c = settings.config();
  Report report;
  checkFile(report, settings);
  checkSchedules(report, c);
  bool addressOk = checkAddress(report, c.Server.Address).has_value();
  std::optional<std::string> ca = checkCa(report, settings.serverCa());
  checkMetricsPort(report, c.Metrics);
  if (settings.loadFailure()) {
    // The address in effect is the default then, not the operator's.
    report.add(Level::Failed, "server", "not tried: the configuration did not load");
  } else if (addressOk) {
    // A refused address gets no "server" line, since its failure is already reported.
    checkServer(report, c.Server.Address, std::move(ca));
  }
  checkTools(report, c);
  checkPrivileges(report);
  return report.failed() ? 1 : 0;
}

}  // namespace halvora
