/*
 * Strips the calling thread in an order that matters: no_new_privs first, then the secure bits,
 * which need a capability, then the capability sets, which are read back to confirm they are
 * empty.
 */
#include "agent/service/privileges.h"

#include <errno.h>
#include <linux/securebits.h>
#include <sys/capability.h>
#include <sys/prctl.h>

#include "core/fs.h"

namespace halvora {
namespace {

// A failed query counts as not held, so the caller then tolerates EPERM.
bool holdsSetPcap() {
  cap_t now = cap_get_proc();
  if (now == nullptr) return false;
  cap_flag_value_t v = CAP_CLEAR;
  const bool held = cap_get_flag(now, CAP_SETPCAP, CAP_EFFECTIVE, &v) == 0 && v == CAP_SET;
  cap_free(now);
  return held;
}

}  // namespace

Status dropThreadPrivileges() {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return fail("cannot drop caps: set no_new_privs: " + errnoText(errno));
  }
  // Needs CAP_SETPCAP, so before the capabilities go. A process that lacks
  // it has nothing the bits would keep it from regaining: no_new_privs
  // already holds its children.
  if (::prctl(PR_SET_SECUREBITS, SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP |
                                     SECBIT_NO_SETUID_FIXUP_LOCKED | SECBIT_KEEP_CAPS_LOCKED,
              0, 0, 0) != 0) {
    const int err = errno;
    // EPERM is excused only when CAP_SETPCAP is missing; with it held, the refusal has another
    // cause and is reported.
    if (err != EPERM || holdsSetPcap()) return fail("cannot drop caps: set securebits: " + errnoText(err));
  }

  cap_t empty = cap_init();
  if (empty == nullptr) return fail("cannot drop caps: " + errnoText(errno));
  int rc = cap_set_proc(empty);
  // Saved first, since cap_free may change errno.
  int err = errno;
  cap_free(empty);
  if (rc != 0) return fail("cannot drop caps: " + errnoText(err));

  cap_t now = cap_get_proc();
  if (now == nullptr) return fail("cannot drop caps: " + errnoText(errno));
  cap_t none = cap_init();
  // Equal means the same in all three sets. A failed allocation counts as not clear, so doubt ends
  // in an error.
  bool clear = none != nullptr && cap_compare(now, none) == 0;
  cap_free(none);
  cap_free(now);
  if (!clear) return fail("cannot drop caps: capabilities remain after clearing");
  return {};
}

}  // namespace halvora
