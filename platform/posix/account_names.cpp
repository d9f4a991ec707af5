// Users and groups through the system's name service.
#include "platform/posix/account_names.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace host {

// A user with no passwd entry comes back as its decimal number, so uid 1234 with no entry gives
// "1234".
std::string user_name(uid_t uid) {
  const passwd* p = getpwuid(uid);
  return p != nullptr ? p->pw_name : std::to_string(uid);
}

std::string group_name(gid_t gid) {
  const group* g = getgrgid(gid);
  return g != nullptr ? g->gr_name : std::to_string(gid);
}

std::optional<bool> user_listed_in_group(gid_t gid) {
  const group* g = getgrgid(gid);
  // A gid with no group entry gives false rather than an empty optional.
  if (g == nullptr) return false;
  // With no passwd entry for the effective user, the number string is compared with the member
  // names.
  const std::string me = user_name(geteuid());
  // gr_mem is a null-terminated array of names.
  for (char** member = g->gr_mem; *member != nullptr; ++member) {
    if (me == *member) return true;
  }
  return false;
}

}  // namespace host
