// The SDK's log: one file per application identifier under /tmp/pemko-sdk/<appID>/logs/,
// written through easylogging++ at the levels info and error.
#pragma once

#include <mutex>
#include <string>

class CEasyLogMgr {
public:
    static CEasyLogMgr &Instance();

    // Ignored for a null or empty identifier; otherwise keeps it and applies the configuration.
    void setAppId(const char *appId);
    void setEasyLogConfig();
    std::string appId() const;

    static std::string logDirectory(const std::string &appId);
    // Creates each level of the log directory owner-only before the logging library would make
    // it world-writable; false when a level is a link, not a directory or another user's, or the
    // identifier is not a single path component.
    static bool preparePrivateLogDirectory(const std::string &appId);

    // Unused by the SDK: the working directory that APPDATA names, if any.
    static std::string workDirectory();

private:
    CEasyLogMgr() = default;
    mutable std::mutex mutex_;
    std::string appId_;
};
