#include "apt/sources.h"

#include <dirent.h>
#include <errno.h>
#include <re2/re2.h>

#include <algorithm>
#include <memory>

#include "core/lines.h"
#include "core/fs.h"

namespace halvora::apt {
namespace {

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
    errno = 0;
    dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return fail(pathError("readdirent", dir, errno));
      break;
    }
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::optional<Repository> parseAPTConfigLine(std::string_view line) {
  re2::StringPiece prefix, type, options, uri, distribution, components, comment;
  if (!RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), aptConfigLineRegexp(), &prefix, &type,
                         &options, &uri, &distribution, &components, &comment)) {
    return std::nullopt;
  }
  Repository r;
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
    if (auto r = parseAPTConfigLine(line)) {
      r->ConfigFile = configPath;
      repos.push_back(std::move(*r));
    }
  });
  return repos;
}

Result<std::vector<Repository>> ParseAPTConfigFolder(const std::string& folderPath) {
  std::vector<std::string> files{joinPath(folderPath, "sources.list")};
  std::string partsDir = joinPath(folderPath, "sources.list.d");
  auto names = listDirectory(partsDir);
  if (!names) {
    return fail(Error::withCause("Reading " + partsDir + " folder: " + names.error().message(), names.error()));
  }
  for (const auto& name : *names) {
    if (name.ends_with(".list")) files.push_back(joinPath(partsDir, name));
  }
  std::vector<Repository> all;
  for (const auto& file : files) {
    auto repos = parseAPTConfigFile(file);
    if (!repos) return fail(Error::withCause("Parsing " + file + ": " + repos.error().message(), repos.error()));
    all.insert(all.end(), std::make_move_iterator(repos->begin()), std::make_move_iterator(repos->end()));
  }
  return all;
}

}  // namespace halvora::apt
