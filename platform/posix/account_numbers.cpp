// Users and groups without the name service, for the statically linked program.
#include "platform/posix/account_names.h"

namespace host {

std::string user_name(uid_t uid) { return std::to_string(uid); }
std::string group_name(gid_t gid) { return std::to_string(gid); }
std::optional<bool> user_listed_in_group(gid_t) { return std::nullopt; }

}  // namespace host
