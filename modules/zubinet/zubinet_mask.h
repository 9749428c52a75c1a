// Passwords kept out of everything shown: one reading of a name's user
// information, compiled into the Internet layer and into the command, so
// that what is masked is what the driver sends.
#pragma once

#include <string>

namespace zubinet {

// `name` with the password of its user information shown as "***".  The
// name is read as the driver reads it: a scheme, its colon, then any run of
// '/' and '\' before the authority (so "http:\\user:pw@host" has one).  A
// password holding '/', '?', '#', '\' or a space is masked to the last '@'
// as well: more may be hidden than a URL parser would take as the
// password, never less.
std::string MaskUrlPassword(const std::string& name);

}  // namespace zubinet
