// The trace file: every request sent and answer read, secrets redacted, appended only
// while the file exists.
#include "session/Trace.h"

#include <cstdio>

#include "session/Redaction.h"
#include "support/FileTest.h"
#include "support/platform/Platform.h"

namespace ORQM {

namespace {

// The trace file while it exists, else empty: records go only to a file that is there,
// and one is never created.
std::string ExistingTracePath() {
    std::string path = ZelLib::platform::TraceFilePath();
    if (path.empty() || !ZelLib::is_file_exists(path.c_str())) {
        path.clear();
    }
    return path;
}

// Every record: a dated header, the content, an end line.
std::string TraceRecord(const std::string& content) {
    const ZelLib::platform::LocalTime t = ZelLib::platform::LocalNow();
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "---- %04d-%02d-%02d %02d:%02d:%02d ----\r\n", t.year, t.month, t.day,
                  t.hour, t.minute, t.second);
    return stamp + content + "\r\n---- end ----\r\n";
}

}  // namespace

void AppendRequestTrace(const std::string& url, const char* tokenField, bool post, const std::string* body) {
    const std::string path = ExistingTracePath();
    if (path.empty()) {
        return;
    }
    const std::string content = "url:" + url + "\naccessToken:" + tokenField + "\npost:" + (post ? "True" : "False") +
                                "\ndata:" + (body ? RedactSecrets(*body) : std::string());
    ZelLib::platform::AppendToExistingFile(path.c_str(), TraceRecord(content));
}

void AppendResponseTrace(const std::string& text, bool resultIsSecret) {
    const std::string path = ExistingTracePath();
    if (path.empty()) {
        return;
    }
    ZelLib::platform::AppendToExistingFile(path.c_str(), TraceRecord(resultIsSecret ? RedactSecretAnswer(text) : RedactSecrets(text)));
}

}  // namespace ORQM
