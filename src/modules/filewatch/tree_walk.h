// A depth-first walk over a directory tree that reads metadata only.
//
// The walk starts with the root itself and visits the entries of every
// directory in ascending byte order of their names, a directory before what
// lies below it. Symbolic links are never followed (a link is examined as
// itself). An entry that cannot be examined and a directory that cannot be
// listed are passed over silently, with nothing below them.
//
// Entry paths: the root as given; below it the cleaned root joined with the
// names ("/etc/" gives "/etc/" and then "/etc/hosts").
//
// Cost: one fstatat per entry not excluded, one openat and a few getdents64
// per directory; the path handed to the visitor lives in one reused buffer,
// so nothing is allocated per entry. Directory descriptors are held down to a
// fixed depth; deeper directories are reached by full path.
//
// Thread-safe in the sense that separate walks share nothing.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

namespace halvora::filewatch {

class TreeVisitor {
 public:
  virtual ~TreeVisitor() = default;
  // Whether the entry (full path, last element) is left out together with
  // everything below it. Asked before the entry is examined.
  virtual bool excluded(std::string_view path, std::string_view name) = 0;
  // An entry that counts: examined and, for a directory, listed. The path is
  // valid only during the call.
  virtual void visit(std::string_view path, const struct stat& st) = 0;
};

void walkTree(const std::string& root, TreeVisitor& visitor);

}  // namespace halvora::filewatch
