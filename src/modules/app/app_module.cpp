/*
 * Replaces the agent's executable from a download or a local file, and reports version differences
 * without acting on them. Both commands check their arguments, take the in-process lock, resolve a
 * target that no package owns, and then take the lock shared with other processes. The content is
 * written to a separate new file, and installChecked puts it in place only after its checks pass.
 * Returning early at any step releases the locks through their destructors.
 */
#include "modules/app/app_module.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "core/fs.h"
#include "core/http/download.h"
#include "core/http/http_client.h"  // redactUrl
#include "core/log.h"
#include "core/text.h"
#include "modules/app/arguments.h"
#include "modules/app/elf_check.h"
#include "modules/app/package_owner.h"

namespace halvora::app {
namespace {

std::string lowerScheme(std::string_view url) {
  const size_t end = url.find("://");
  if (end == std::string_view::npos) return "";
  std::string s(url.substr(0, end));
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

AppModule::AppModule(const ModuleContext& context, AppOptions options)
    : context_(context), options_(std::move(options)) {}
AppModule::~AppModule() = default;

// Checked here because fromHttp dereferences the transport without testing it.
Result<std::unique_ptr<AppModule>> NewAppModule(const ModuleContext& context, AppOptions options) {
  if (context.http == nullptr) return fail("the app module needs an HTTP transport");
  return std::make_unique<AppModule>(context, std::move(options));
}

ValueMap AppModule::CollectModuleData() {
  return ValueMap{{"version", Value(options_.version)}, {"build", Value(options_.build)}};
}

// The handlers capture this, so the table must not be called after the module is destroyed.
std::optional<CommandTable> AppModule::GetCommands() {
  return CommandTable{
      {"http", [this](const ValueMap& args) { return fromHttp(args); }},
      {"file", [this](const ValueMap& args) { return fromFile(args); }},
  };
}

Result<Value> AppModule::GetCurrentState() { return toValue(AppConfig{options_.version}); }

Status AppModule::ValidateDesiredState(const Value& desired) {
  if (!desired.isMap()) return fail("configuration must be an object");
  return {};
}

Result<std::optional<ReconciliationResult>> AppModule::ReconcileToDesiredState(const Value& desired) {
  if (!desired.isMap()) return fail("invalid app configuration type");
  std::string want;
  if (const std::string* v = desired.findString("version")) want = *v;
  // The change list starts out empty rather than absent, so the code below can append to it, and a
  // run without a difference still reports a list.
  ReconciliationResult result{"app", std::vector<ChangeRecord>{}, true, ""};
  // A missing or empty version asks for nothing. With "1.2" running and "1.3" wanted, one change
  // is recorded with its flag false, and no file is touched.
  if (!want.empty() && want != options_.version) {
    logf("App version update requested: {} -> {}", options_.version, want);
    result.ChangesApplied->push_back(
        ChangeRecord{"update", "version", Value(options_.version), Value(want), false,
                     "App updates require manual intervention"});
  }
  return std::optional<ReconciliationResult>(std::move(result));
}

Result<std::string> AppModule::replaceableTarget() {
  if (!options_.executablePath) return fail("the agent's executable path is unknown");
  auto target = options_.executablePath();
  if (!target) return fail(target.error());
  auto owner = packageOwning(options_.dpkgAdminDir, *target);
  // There are two levels of answer: the outer result says whether the lookup worked, the inner one
  // whether a package was found. A failed lookup stops the replacement too, since ownership would
  // otherwise go unnoticed.
  if (!owner) {
    return wrapFail(fmt::format("cannot tell whether a package owns {}", *target), owner.error());
  }
  if (*owner) {
    return fail(fmt::format(
        "refusing to replace {}: it belongs to the installed package {}; update that package through the apt "
        "module's desired state instead",
        *target, **owner));
  }
  return target;
}

// The order matters: install comes last, so content with a wrong hash or an unsuitable ELF header
// never replaces the executable. A null expected skips the hash comparison, and actual is then not
// read.
Status AppModule::installChecked(NewExecutable& content, const std::string* expected, const std::string& actual) {
  if (expected != nullptr && *expected != actual) {
    return fail(fmt::format("sha256 mismatch: expected {}, got {}", *expected, actual));
  }
  if (auto st = checkElfExecutable(content.head()); !st) return st;
  return content.install(options_.rename);
}

Result<Value> AppModule::fromHttp(const ValueMap& args) {
  if (auto st = checkArguments(args, {{"url", true, ArgumentRule::Url}, {"sha256", false, ArgumentRule::Sha256}});
      !st) {
    return fail(st.error());
  }
  const std::string& url = args.at("url").asString();
  const std::string* sha256 = args.contains("sha256") ? &args.at("sha256").asString() : nullptr;
  // A given sha256 lets any scheme through this test, because the content is compared with it
  // later. Without one, only https passes.
  if (sha256 == nullptr && lowerScheme(url) != "https") {
    return fail(fmt::format("refusing to install {}: not an https URL and no sha256 given", redactUrl(url)));
  }

  // Both commands take this mutex first and the ReplacementLock second; keep that order so they
  // cannot block each other. Threads of this process queue here without a time limit, and lockWait
  // bounds only the wait for the second lock.
  std::lock_guard lock(replacing_);
  auto target = replaceableTarget();
  if (!target) return fail(target.error());
  // Held through download, check and install: another process replacing
  // the same file waits, so D/.N.new has one writer.
  auto turn = ReplacementLock::acquire(*target, options_.lockWait);
  if (!turn) return fail(turn.error());
  if (auto place = checkNewPath(*target); !place) return fail(place.error());
  // The new file is made only once a 200 answer brings content, so a
  // download that fails leaves the directory alone.
  std::optional<NewExecutable> content;
  auto got = download(*context_.http, url, DownloadLimits{options_.maxExecutableBytes, options_.downloadTimeout},
                      [&](std::string_view piece) -> Status {
                        // Runs for each piece, but creates the file on the first one only; later
                        // pieces are appended to the same file. A failed create or write is handed
                        // back to download as its status.
                        if (!content) {
                          auto made = NewExecutable::create(*target, options_.maxExecutableBytes);
                          if (!made) return fail(made.error());
                          content.emplace(std::move(*made));
                        }
                        return content->write(piece);
                      });
  if (!got) {
    // Logged as well: a server task's error is otherwise seen only by the server.
    logLine(got.error().message());
    return fail(got.error());
  }
  // A completed exchange can still carry another status: a 404 ends here as "Expected 200, got
  // 404", with nothing installed.
  if (got->status != 200) {
    std::string msg = fmt::format("Expected 200, got {}", got->status);
    logLine(msg);
    return fail(msg);
  }
  // A 200 answer with an empty body never reaches the callback, so there is no file to check.
  // Checking empty content supplies the same error an empty executable would get, which relies on
  // that check failing for "".
  if (!content) return fail(checkElfExecutable("").error());
  if (auto st = installChecked(*content, sha256, got->sha256); !st) return fail(st.error());
  return Value("OK");
}

Result<Value> AppModule::fromFile(const ValueMap& args) {
  if (auto st = checkArguments(args, {{"path", true, ArgumentRule::Any}}); !st) return fail(st.error());
  const Value& pathValue = args.at("path");
  if (!pathValue.isString()) return fail(fmt::format("path must be a string, got {}", typeName(pathValue)));
  const std::string& path = pathValue.asString();

  // Non-blocking, so that a FIFO cannot hold the command on open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(pathError("open", path, errno));
  // Closes the descriptor on every return below, including the failures inside the read loop.
  FdCloser closer{fd};
  struct stat st{};
  // Asks about the open descriptor, not the path, so the file tested is the one read later even if
  // the path is changed while this call waits for the locks.
  if (::fstat(fd, &st) != 0) return fail(pathError("stat", path, errno));
  // Directories, FIFOs and devices stop here, before any lock is taken or new file created.
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("read {}: not a regular file", path));

  std::lock_guard lock(replacing_);
  auto target = replaceableTarget();
  if (!target) return fail(target.error());
  auto turn = ReplacementLock::acquire(*target, options_.lockWait);
  if (!turn) return fail(turn.error());
  auto content = NewExecutable::create(*target, options_.maxExecutableBytes);
  if (!content) return fail(content.error());
  // Reads up to 1 MiB at a time, so memory use does not grow with the file; the buffer is on the
  // heap because it is large for a thread's stack.
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    // A signal can interrupt the read before any data arrives; trying again loses nothing.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(pathError("read", path, errno));
    if (n == 0) break;
    if (auto w = content->write(std::string_view(buf.data(), static_cast<size_t>(n))); !w) return fail(w.error());
  }
  // This command takes no sha256, so null skips that comparison and the ELF check alone decides.
  if (auto s = installChecked(*content, nullptr, ""); !s) return fail(s.error());
  return Value("OK");
}

}  // namespace halvora::app
