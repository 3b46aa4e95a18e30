// Running another program of the build on Windows.
#include <windows.h>

#include <cstdio>

#include "common/ChildProcess.h"
#include "common/Fixtures.h"

namespace orqtest {

struct ChildProcess::Handle {
    HANDLE process = nullptr;
};

namespace {

std::wstring Wide(const std::string& text) {
    const std::u16string units = ZelLib::platform::Utf8ToUtf16(text.c_str(), text.size());
    // wchar_t has 16 bits on Windows, so each UTF-16 unit carries over unchanged.
    return std::wstring(units.begin(), units.end());
}

// Every argument quoted; the programs and paths of the build carry no quotes.
std::wstring CommandLine(const std::vector<std::string>& command) {
    // The quotes keep an argument with spaces whole: the two arguments a b and c become "a b" "c".
    std::wstring line;
    for (const std::string& arg : command) {
        if (!line.empty()) line += L' ';
        line += L'"' + Wide(arg) + L'"';
    }
    return line;
}

}  // namespace

std::string ChildProcess::OutputFile(unsigned serial) {
    return TempDir() + "\\child-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(serial) + ".out";
}

void ChildProcess::RemoveFile(const std::string& path) { DeleteFileW(Wide(path).c_str()); }

ChildProcess::Handle* ChildProcess::Spawn(const std::vector<std::string>& command, const std::string& outputFile,
                                          std::string& how) {
    // The TRUE makes the file handle inheritable; the child gets it through the TRUE for handle
    // inheritance in CreateProcessW.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE output = CreateFileW(Wide(outputFile).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (output == INVALID_HANDLE_VALUE) {
        how = "cannot create the output file";
        return nullptr;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = output;
    startup.hStdError = output;
    PROCESS_INFORMATION info{};
    std::wstring line = CommandLine(command);
    // CreateProcessW may write into the command line, hence the mutable buffer. With no
    // application name given, it takes the program from the first quoted argument.
    const BOOL created = CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info);
    CloseHandle(output);
    if (!created) {
        how = "CreateProcess failed: " + std::to_string(GetLastError());
        return nullptr;
    }
    CloseHandle(info.hThread);
    return new Handle{info.hProcess};
}

bool ChildProcess::Ended(Handle& handle, int limitMs, Ending& ending) {
    if (WaitForSingleObject(handle.process, static_cast<DWORD>(limitMs)) != WAIT_OBJECT_0) return false;
    DWORD code = 0;
    GetExitCodeProcess(handle.process, &code);
    // An unhandled exception ends the process with its code (0xC0000005 and the like).
    ending.normal = code < 0x80000000u;
    // Code 3 is normal and reads "exit code 3"; 0xC0000005 is not, reads "exception 0xC0000005"
    // and becomes -1073741819 here.
    ending.code = static_cast<int>(code);
    char text[32];
    snprintf(text, sizeof text, ending.normal ? "exit code %lu" : "exception 0x%08lX", static_cast<unsigned long>(code));
    ending.how = text;
    return true;
}

void ChildProcess::Kill(Handle& handle) {
    TerminateProcess(handle.process, 255);
    // TerminateProcess does not wait for the process to be gone, so this does.
    WaitForSingleObject(handle.process, INFINITE);
}

void ChildProcess::Release(Handle* handle) {
    CloseHandle(handle->process);
    delete handle;
}

}  // namespace orqtest
