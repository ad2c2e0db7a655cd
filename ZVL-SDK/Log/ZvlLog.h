// Log lines of the SDK: the default logger of easylogging++, info and error only.
#pragma once

#include <easylogging++.h>

#include <cstdio>
#include <string>

#define ZVL_INFO LOG(INFO)
#define ZVL_ERROR LOG(ERROR)

// A code in lower-case hexadecimal without prefix. Formatted apart from the log stream, which
// the logging library reuses and which would keep a base manipulator for later lines.
inline std::string zvlHex(int code)
{
    char text[16];
    std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(code));
    return text;
}
