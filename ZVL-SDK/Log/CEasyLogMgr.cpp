#include "Log/CEasyLogMgr.h"

#include "Log/ZvlLog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

const char *const kLogRoot = "/tmp/pemko-sdk";

bool preparePrivateLevel(const std::string &path)
{
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return false;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid()) {
        return false;
    }
    if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) {
        return false;
    }
    return true;
}

} // namespace

CEasyLogMgr &CEasyLogMgr::Instance()
{
    static CEasyLogMgr *instance = new CEasyLogMgr; // lives until the process ends
    return *instance;
}

void CEasyLogMgr::setAppId(const char *appId)
{
    if (!appId || !*appId) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        appId_ = appId;
    }
    setEasyLogConfig();
}

std::string CEasyLogMgr::appId() const
{
    std::lock_guard lock(mutex_);
    return appId_;
}

std::string CEasyLogMgr::logDirectory(const std::string &appId)
{
    return std::string(kLogRoot) + "/" + appId + "/logs/";
}

bool CEasyLogMgr::preparePrivateLogDirectory(const std::string &appId)
{
    if (appId.empty() || appId == "." || appId == ".." ||
        appId.find('/') != std::string::npos) {
        return false;
    }
    const std::string app = std::string(kLogRoot) + "/" + appId;
    return preparePrivateLevel(kLogRoot) && preparePrivateLevel(app) &&
           preparePrivateLevel(app + "/logs");
}

std::string CEasyLogMgr::workDirectory()
{
    const char *dir = std::getenv("APPDATA");
    return dir ? dir : "";
}

void CEasyLogMgr::setEasyLogConfig()
{
    const std::string appId = this->appId();
    const std::string dir = logDirectory(appId);
    const bool usable = preparePrivateLogDirectory(appId);

    el::Configurations conf;
    conf.setToDefault();
    conf.setGlobally(el::ConfigurationType::Enabled, "true");
    conf.setGlobally(el::ConfigurationType::Format,
                     "%datetime [%level] [tid: %thread] [%fbase] %line %msg");
    conf.setGlobally(el::ConfigurationType::SubsecondPrecision, "3");
    conf.setGlobally(el::ConfigurationType::PerformanceTracking, "false");
    conf.setGlobally(el::ConfigurationType::MaxLogFileSize, "5242880");
    if (usable) {
        // A log file removed under a running process (a clean-up of the temporary directory) is
        // opened afresh instead of writing on into the removed file.
        const std::string file = dir + "pemko_zv_sdk.log";
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0) {
            ELPP->registeredLoggers()->logStreamsReference()->erase(file);
        }
        conf.setGlobally(el::ConfigurationType::ToFile, "true");
        conf.setGlobally(el::ConfigurationType::ToStandardOutput, "false");
        conf.setGlobally(el::ConfigurationType::Filename, dir + "pemko_zv_sdk.log");
    } else {
        // Never write into a directory that someone else could have prepared.
        conf.setGlobally(el::ConfigurationType::ToFile, "false");
        conf.setGlobally(el::ConfigurationType::ToStandardOutput, "true");
    }
    el::Loggers::reconfigureAllLoggers(conf);
    el::Loggers::addFlag(el::LoggingFlag::DisableApplicationAbortOnFatalLog);
    el::Loggers::addFlag(el::LoggingFlag::StrictLogFileSizeCheck);
    // Each line reaches the file at once, so a crash of the host loses none.
    el::Loggers::addFlag(el::LoggingFlag::ImmediateFlush);
    el::Loggers::setLoggingLevel(el::Level::Global);
    if (!usable) {
        ZVL_ERROR << "日志目录不可用，不写日志文件:" << dir;
    }
}
