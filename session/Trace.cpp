#include "session/Trace.h"

#include <cstdio>

#include "session/Redaction.h"
#include "support/platform/Platform.h"
#include "support/ZelLog.h"

namespace ORQM {

namespace {

bool TraceEnabled() {
    const std::string path = ZelLib::platform::TraceFilePath();
    return !path.empty() && ZelLib::is_file_exists(path.c_str());
}

// Every record: a dated header, the content, an end line.
std::string TraceRecord(const std::string& content) {
    const ZelLib::platform::LocalTime t = ZelLib::platform::LocalNow();
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "---- %04d-%02d-%02d %02d:%02d:%02d ----\r\n", t.year, t.month, t.day,
                  t.hour, t.minute, t.second);
    return stamp + content + "\r\n---- end ----\r\n";
}

// Appends one record, only while the trace file exists; the file is never created.
void AppendTrace(const std::string& record) {
    const std::string path = ZelLib::platform::TraceFilePath();
    if (path.empty() || !ZelLib::is_file_exists(path.c_str())) {
        return;
    }
    ZelLib::platform::AppendToExistingFile(path.c_str(), record);
}

}  // namespace

void AppendRequestTrace(const std::string& url, const char* tokenField, bool post, const std::string* body) {
    if (!TraceEnabled()) {
        return;
    }
    AppendTrace(TraceRecord("url:" + url + "\naccessToken:" + tokenField + "\npost:" + (post ? "True" : "False") +
                            "\ndata:" + (body ? RedactSecrets(*body) : std::string())));
}

void AppendResponseTrace(const std::string& text) {
    if (!TraceEnabled()) {
        return;
    }
    AppendTrace(TraceRecord(RedactSecrets(text)));
}

}  // namespace ORQM
