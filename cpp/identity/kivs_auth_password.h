// The account service's password record lives in kivs_auth.h; this header stays for the callers
// that only hash passwords (the bootstrap administrator, user administration).
#pragma once
#include "kivs_auth.h"
