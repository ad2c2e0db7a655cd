// Turns the security library's result codes (and the manager's own codes of the same space)
// into the SDK's public codes.
#pragma once

int convertError(int code);
