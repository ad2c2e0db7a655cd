// easylogging++ is compiled into the SDK with its storage, so the library carries its own logger
// state and shares none with its host.
#include <easylogging++.cc>

INITIALIZE_EASYLOGGINGPP
