// The administrator PIN of the security medium, used when the caller gives no PIN and always
// with the SCM medium: the environment variable ZVL_ADMIN_PIN, else the build default that the
// platform was set up with. Never logged.
#pragma once

#include <string>

std::string defaultAdminPin();
