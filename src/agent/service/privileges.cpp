#include "agent/service/privileges.h"

#include <errno.h>
#include <linux/securebits.h>
#include <sys/capability.h>
#include <sys/prctl.h>

#include "core/fs.h"

namespace halvora {

Status dropThreadPrivileges() {
  ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  // Needs CAP_SETPCAP, so before the capabilities go.
  ::prctl(PR_SET_SECUREBITS, SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP |
                                 SECBIT_NO_SETUID_FIXUP_LOCKED | SECBIT_KEEP_CAPS_LOCKED,
          0, 0, 0);

  cap_t empty = cap_init();
  if (empty == nullptr) return fail("cannot drop caps: " + errnoText(errno));
  int rc = cap_set_proc(empty);
  int err = errno;
  cap_free(empty);
  if (rc != 0) return fail("cannot drop caps: " + errnoText(err));

  cap_t now = cap_get_proc();
  if (now == nullptr) return fail("cannot drop caps: " + errnoText(errno));
  cap_t none = cap_init();
  bool clear = none != nullptr && cap_compare(now, none) == 0;
  cap_free(none);
  cap_free(now);
  if (!clear) return fail("cannot drop caps: capabilities remain after clearing");
  return {};
}

}  // namespace halvora
