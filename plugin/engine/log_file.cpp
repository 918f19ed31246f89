// The filter log: one tab-separated line per decision that names a rule, and the test-mode
// description of the rules test.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "plugin/engine/quorvantic.h"

std::optional<std::string> Quorvantic::logAction(const std::string& action, const std::string& url,
                                                 const std::optional<std::string>& referrer, const std::string& rule,
                                                 const std::optional<std::string>& result, bool testMode) {
    if (testMode) return "action: " + action + "\nrule: " + rule + "\nresult: " + result.value_or("none") + "\n";
    if (!qv::userDefaults().boolForKey(kQVEnableLogging)) return std::nullopt;
    const auto now = static_cast<uint32_t>(static_cast<int64_t>(std::time(nullptr)));
    std::string line = action + "\t" + rule + "\t" + url + "\t" + referrer.value_or("") + "\t" + result.value_or("") +
                       "\t" + std::to_string(now) + "\n";
    if (logFileHandle_) {
        std::fwrite(line.data(), 1, line.size(), logFileHandle_);
        std::fflush(logFileHandle_);  // a crash loses no line; a failed write is not reported
    }
    return line;
}

void Quorvantic::loadLogFile() {
    const std::string path = logFilePath();
    if (logFileHandle_) {
        std::fclose(logFileHandle_);
        logFileHandle_ = nullptr;
    }
    // Opened for writing only when the file exists; every write goes to its end.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    std::FILE* f = fd >= 0 ? ::fdopen(fd, "a") : nullptr;
    if (!f) {
        if (fd >= 0) ::close(fd);
        throw QuorvanticError(qv::format("Can't open file %s for writing", path.c_str()));
    }
    logFileHandle_ = f;
}

void Quorvantic::truncateLogFile() {
    const std::string path = logFilePath();
    if (logFileHandle_) {
        std::fflush(logFileHandle_);
        ::fsync(fileno(logFileHandle_));
        std::fclose(logFileHandle_);
        logFileHandle_ = nullptr;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && ::unlink(path.c_str()) != 0)
        throw QuorvanticError(qv::format("Failed deleting log file %s", path.c_str()));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw QuorvanticError(qv::format("Failed creating log file %s", path.c_str()));
    ::close(fd);
}
