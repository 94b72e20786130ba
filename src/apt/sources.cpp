/*
 * Reads APT source lists into Repository records. ParseAPTConfigFolder lists sources.list.d,
 * chooses a reader for each file by its suffix and joins the records in file order. One-line files
 * go through parseAPTConfigFile and the pattern behind parseAPTConfigLine, while deb822 files go
 * through parseDeb822File to parseDeb822Sources. The first file that fails ends the whole read,
 * and no partial list is returned.
 */
#include "apt/sources.h"

#include <dirent.h>
#include <errno.h>
#include <re2/re2.h>

#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "apt/deb822_sources.h"

#include "core/lines.h"
#include "core/fs.h"

namespace halvora::apt {
namespace {

// The seven groups are bound by position in parseAPTConfigLine, so adding or moving one means
// changing that call. The components group is greedy and gives back only the one blank that the
// comment part needs: "main # note" yields "main", but with two blanks before the "#" one of them
// stays in the components.
const RE2& aptConfigLineRegexp() {
  static const RE2 re(R"(^(# )?(deb|deb-src)(?: \[(.*)\])? ([^ ]+) ([^ ]+) ([^#\n]+)(?: +# *(.*))?$)");
  return re;
}

std::string text(const re2::StringPiece& s) { return std::string(s.data(), s.size()); }

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

Result<std::vector<std::string>> listDirectory(const std::string& dir) {
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) return fail(pathError("open", dir, errno));
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end.
    // Clearing it before each call keeps an older value from being taken for a failure.
    errno = 0;
    dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return fail(pathError("readdirent", dir, errno));
      break;
    }
    // Copied at once, because the next readdir may overwrite the entry.
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  // readdir gives no particular order; sorting makes the order of the records repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

bool mainListMissing(const std::string& folderPath) {
  struct stat st {};
  // Only ENOENT counts as missing. With another failure, such as a denied permission, the file is
  // still treated as present, so that reading it can report the problem.
  return ::stat(joinPath(folderPath, "sources.list").c_str(), &st) != 0 && errno == ENOENT;
}

bool hasSourcesFile(const std::vector<std::string>& names) {
  return std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.ends_with(".sources"); });
}

}  // namespace

std::optional<Repository> parseAPTConfigLine(std::string_view line) {
  re2::StringPiece prefix, type, options, uri, distribution, components, comment;
  // The pattern carries its own ^ and $, so PartialMatch still has to match the whole line.
  if (!RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), aptConfigLineRegexp(), &prefix, &type,
                         &options, &uri, &distribution, &components, &comment)) {
    return std::nullopt;
  }
  Repository r;
  // An optional group that took no part comes back empty, so "deb ..." is enabled and "# deb ..."
  // is not. Missing options and comments become empty strings in the same way.
  r.Enabled = prefix != "# ";
  r.SourceRepo = type == "deb-src";
  r.Options = text(options);
  r.URI = text(uri);
  r.Distribution = text(distribution);
  r.Components = text(components);
  r.Comment = text(comment);
  return r;
}

Result<std::vector<Repository>> parseAPTConfigFile(const std::string& configPath) {
  auto content = readFile(configPath, kMaxSourcesFileBytes);
  if (!content) return fail(Error::withCause("Reading " + configPath + ": " + content.error().message(), content.error()));
  std::vector<Repository> repos;
  forEachLine(*content, [&](std::string_view line) {
    // Blank lines, plain remarks and anything else that does not match are skipped without an
    // error.
    if (auto r = parseAPTConfigLine(line)) {
      r->ConfigFile = configPath;
      repos.push_back(std::move(*r));
    }
  });
  return repos;
}

Result<std::vector<Repository>> parseDeb822File(const std::string& configPath) {
  auto content = readFile(configPath, kMaxSourcesFileBytes);
  if (!content) return fail(Error::withCause("Reading " + configPath + ": " + content.error().message(), content.error()));
  auto repos = parseDeb822Sources(*content, configPath);
  if (!repos) return fail(Error::withCause("Reading " + configPath + ": " + repos.error().message(), repos.error()));
  return repos;
}

bool isDeb822Only(const std::string& folderPath) {
  // The directory is opened only when the main list is missing. If it cannot be listed, the answer
  // is false.
  if (!mainListMissing(folderPath)) return false;
  auto names = listDirectory(joinPath(folderPath, "sources.list.d"));
  return names && hasSourcesFile(*names);
}

Result<std::vector<Repository>> ParseAPTConfigFolder(const std::string& folderPath) {
  std::string partsDir = joinPath(folderPath, "sources.list.d");
  auto names = listDirectory(partsDir);
  if (!names) {
    return fail(Error::withCause("Reading " + partsDir + " folder: " + names.error().message(), names.error()));
  }
  // A host may keep its main list in deb822 form only; a missing
  // sources.list then counts as empty.
  const bool skipMainList = hasSourcesFile(*names) && mainListMissing(folderPath);
  struct Source {
    std::string path;
    bool deb822;
  };
  std::vector<Source> files;
  if (!skipMainList) files.push_back({joinPath(folderPath, "sources.list"), false});
  // As APT reads them: the parts in name order, both forms interleaved.
  for (const auto& name : *names) {
    // The suffix must end the name, so "extra.list.save" matches neither test and is left out.
    if (name.ends_with(".list")) files.push_back({joinPath(partsDir, name), false});
    if (name.ends_with(".sources")) files.push_back({joinPath(partsDir, name), true});
  }
  std::vector<Repository> all;
  for (const auto& [file, deb822] : files) {
    auto repos = deb822 ? parseDeb822File(file) : parseAPTConfigFile(file);
    if (!repos) return fail(Error::withCause("Parsing " + file + ": " + repos.error().message(), repos.error()));
    all.insert(all.end(), std::make_move_iterator(repos->begin()), std::make_move_iterator(repos->end()));
  }
  return all;
}

}  // namespace halvora::apt
