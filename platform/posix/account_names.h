// Users and groups by name, from the system's name service (passwd and group, or what nsswitch.conf
// names). A statically linked program cannot load the service's modules, so it is built with
// account_numbers.cpp in place of account_names.cpp: names are then the numbers, and nothing is
// known of a group's members.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace host {

std::string user_name(uid_t uid);   // the number when no name is known
std::string group_name(gid_t gid);  // the number when no name is known
// Whether the group lists the effective user as a member; nothing when that cannot be known.
std::optional<bool> user_listed_in_group(gid_t gid);

}  // namespace host
