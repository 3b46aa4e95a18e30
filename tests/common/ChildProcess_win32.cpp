#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "common/ChildProcess.h"
#include "common/Fixtures.h"

namespace orqtest {

struct ChildProcess::Handle {
    HANDLE process = nullptr;
};

namespace {

std::atomic<unsigned> g_children{0};

std::wstring Wide(const std::string& text) {
    const std::u16string units = ZelLib::platform::Utf8ToUtf16(text.c_str(), text.size());
    return std::wstring(units.begin(), units.end());
}

// Every argument quoted; the programs and paths of the build carry no quotes.
std::wstring CommandLine(const std::vector<std::string>& command) {
    std::wstring line;
    for (const std::string& arg : command) {
        if (!line.empty()) line += L' ';
        line += L'"' + Wide(arg) + L'"';
    }
    return line;
}

}  // namespace

ChildProcess::~ChildProcess() {
    if (handle_) {
        TerminateProcess(handle_->process, 255);
        WaitForSingleObject(handle_->process, INFINITE);
        CloseHandle(handle_->process);
        delete handle_;
    }
    if (!outputFile_.empty()) DeleteFileW(Wide(outputFile_).c_str());
}

bool ChildProcess::Start(const std::vector<std::string>& command) {
    outputFile_ = TempDir() + "\\child-" + std::to_string(GetCurrentProcessId()) + "-" +
                  std::to_string(g_children++) + ".out";
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE output = CreateFileW(Wide(outputFile_).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (output == INVALID_HANDLE_VALUE) {
        how_ = "cannot create the output file";
        return false;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = output;
    startup.hStdError = output;
    PROCESS_INFORMATION info{};
    std::wstring line = CommandLine(command);
    const BOOL created = CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info);
    CloseHandle(output);
    if (!created) {
        how_ = "CreateProcess failed: " + std::to_string(GetLastError());
        return false;
    }
    CloseHandle(info.hThread);
    handle_ = new Handle{info.hProcess};
    how_ = "running";
    return true;
}

void ChildProcess::Wait(int limitMs) {
    if (!handle_) return;
    if (WaitForSingleObject(handle_->process, static_cast<DWORD>(limitMs)) != WAIT_OBJECT_0) {
        TerminateProcess(handle_->process, 255);
        WaitForSingleObject(handle_->process, INFINITE);
        how_ = "killed after the time limit";
    } else {
        DWORD code = 0;
        GetExitCodeProcess(handle_->process, &code);
        // An unhandled exception ends the process with its code (0xC0000005 and the like).
        exited_ = code < 0x80000000u;
        exitCode_ = static_cast<int>(code);
        char text[32];
        snprintf(text, sizeof text, exited_ ? "exit code %lu" : "exception 0x%08lX", static_cast<unsigned long>(code));
        how_ = text;
    }
    CloseHandle(handle_->process);
    delete handle_;
    handle_ = nullptr;
    std::ifstream in(outputFile_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    output_ = text.str();
}

}  // namespace orqtest
