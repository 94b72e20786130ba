// Records of the package query library: one package as a listing reports it,
// and one source line of an APT source list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace halvora::apt {

// Members carry default initialisers so designated initialisers may omit them.
struct Package {
  std::string Name{};
  bool Installed = false;
  bool Automatic = false;  // installed as a dependency
  std::string Architecture{};
  std::string Version{};     // installed (or listed) version
  std::string NewVersion{};  // what an upgrade would install; empty if none
  std::string ShortDescription{};
  int64_t InstalledSizeKB = 0;
  std::vector<std::string> Branch{};  // archives (suites) that carry the package

  bool operator==(const Package&) const = default;
};

struct Repository {
  bool Enabled = false;     // false when commented out with "# "
  bool SourceRepo = false;  // "deb-src" rather than "deb"
  std::string Options{};      // text between the brackets after the type
  std::string URI{};
  std::string Distribution{};
  std::string Components{};  // as written; keeps one trailing blank before a comment
  std::string Comment{};
  std::string ConfigFile{};  // path of the file that held the line

  bool operator==(const Repository&) const = default;
};

}  // namespace halvora::apt
