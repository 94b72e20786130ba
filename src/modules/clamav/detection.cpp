/*
 * Finds out whether ClamAV is installed and in what state, by looking for its programs, asking
 * clamscan and the service control, and reading the signature database directory.
 * validateInstallation drives the other steps and stops early when a program is missing, leaving a
 * blank status. Later failures show up as blank, false or zero fields in the report, not as an
 * error. Nothing is cached, so each call looks at the host again.
 */
#include "modules/clamav/detection.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "core/fs.h"
#include "core/log.h"
#include "modules/clamav/tool_output.h"
#include "modules/clamav/tool_runs.h"

namespace halvora::clamav {
namespace {

constexpr const char* kDefaultDatabasePath = "/var/lib/clamav";

TimePoint modificationTime(const struct stat& st) {
  return TimePoint::fromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec)).local();
}

// The signature count in a database file's header; 0 for a file that is not
// a readable regular file with a sound header.
int64_t headerSignatureCount(const std::string& path) {
  // Non-blocking, so a FIFO of that name cannot hold the status check.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return 0;
  struct stat st {};
  std::string header(kDatabaseHeaderSize, '\0');
  size_t got = 0;
  // Checks the open descriptor rather than the path, so the file examined is the one that gets
  // read, even if the path is replaced meanwhile.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // A read may return fewer bytes than asked for, so this goes on until the header is full, the
    // file ends or an error other than an interruption occurs.
    while (got < header.size()) {
      ssize_t n = ::read(fd, header.data() + got, header.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  // Cuts off the unused zero padding, so the parser sees only bytes that were really read.
  header.resize(got);
  return parseDatabaseHeaderCount(header).value_or(0);
}

}  // namespace

Detection::Detection(ProgramRunner& programs, ServiceControl& services, const ClamAVConfig& section,
                     std::string fallbackRoot)
    : programs_(programs), services_(services), section_(section), fallbackRoot_(std::move(fallbackRoot)) {}

bool Detection::findBinary(const std::string& name, const std::string& fallback1, const std::string& fallback2) {
  if (programs_.lookPath(name).has_value()) return true;
  for (const auto* fallback : {&fallback1, &fallback2}) {
    struct stat st {};
    // The prefix applies to the fallback locations, not to the PATH lookup above. A directory of
    // that name does not count as the program.
    if (::stat((fallbackRoot_ + *fallback).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return true;
  }
  return false;
}

bool Detection::haveBinaries() {
  struct Binary {
    const char* name;
    const char* fallback1;
    const char* fallback2;
  };
  static constexpr Binary kBinaries[] = {
      {"clamscan", "/usr/bin/clamscan", "/usr/local/bin/clamscan"},
      {"clamd", "/usr/sbin/clamd", "/usr/local/sbin/clamd"},
      {"freshclam", "/usr/bin/freshclam", "/usr/local/bin/freshclam"},
  };
  for (const auto& b : kBinaries) {
    if (!findBinary(b.name, b.fallback1, b.fallback2)) {
      logf("ClamAV binary {} not found on PATH or in standard locations", b.name);
      return false;
    }
  }
  return true;
}

Result<std::string> Detection::getClamAVVersion() {
  ProcessResult r = programs_.run(timed(command("clamscan", {"--version"}), kVersionTimeout));
  if (!r.ok()) return fail(Error::wrap("failed to get ClamAV version", *r.error));
  return parseClamAVVersion(r.out);
}

InstallationStatus Detection::validateInstallation() {
  InstallationStatus status;
  if (!haveBinaries()) return status;
  status.Installed = true;
  if (auto version = getClamAVVersion(); !version) {
    // A scanner that cannot tell its version counts as not installed, yet the service and database
    // fields below are still filled in.
    status.Installed = false;
    logf("Failed to get ClamAV version: {}", version.error().message());
  } else {
    status.Version = *version;
  }
  status.ServiceActive = services_.isServiceActive("clamav-daemon");
  status.ServiceEnabled = services_.isServiceEnabled("clamav-daemon");
  if (auto info = getDatabaseInfo()) {
    status.DatabaseLastUpdated = info->LastUpdated;
    status.DatabaseVersion = info->Version;
    status.SignatureCount = info->SignatureCount;
  }
  return status;
}

std::optional<DatabaseInfo> Detection::getDatabaseInfo() {
  const std::string dir = section_.DatabasePath.empty() ? kDefaultDatabasePath : section_.DatabasePath;
  std::vector<std::string> files;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      // Takes both endings, so "main.cvd" and "daily.cld" match while "main.cud" does not.
      if (::fnmatch("*.c[vl]d", e->d_name, 0) == 0) files.push_back(joinPath(dir, e->d_name));
    }
    ::closedir(d);
  }
  if (files.empty()) return std::nullopt;
  std::sort(files.begin(), files.end());

  DatabaseInfo info;
  for (const auto& f : files) {
    struct stat st {};
    if (::stat(f.c_str(), &st) != 0) continue;
    TimePoint t = modificationTime(st);
    // Keeps the newest time; the zero test lets the first file in. If no file can be examined, the
    // time stays zero.
    if (info.LastUpdated.isZero() || t > info.LastUpdated) info.LastUpdated = t;
  }

  ProcessResult r = programs_.run(timed(command("clamscan", {"--database-info"}), kVersionTimeout));
  std::optional<int64_t> count;
  if (r.ok()) count = parseDatabaseInfoCount(r.out);
  if (!count) {
    // Scanners that have no --database-info still carry the count in the
    // header of each database file.
    int64_t sum = 0;
    for (const auto& f : files) {
      int64_t n = headerSignatureCount(f);
      // Stops at the maximum instead of overflowing: with sum at INT64_MAX - 5 and n at 10, 10 > 5
      // gives INT64_MAX. The test subtracts because computing sum + n first could itself overflow.
      sum = n > INT64_MAX - sum ? INT64_MAX : sum + n;
    }
    count = sum;
  }
  info.SignatureCount = *count;
  return info;
}

}  // namespace halvora::clamav
