// What orq needs from a POSIX system: loading the module, orq's folder, private file
// writes and terminal tests.
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "HostPlatform.h"

#ifndef ORQ_RELATIVE_LIBDIR
// Loads the module's shared library, keeps small owner-only files, probes TCP and the terminal,
// and turns the first Ctrl-C into a callback. Trouble comes back as an error text or as an empty
// or null result. ExecutableFolder gives Open its first places to look, and ConfigFolder names the
// folder that WritePrivateFile fills and ReadPrivateFile later reads from. The interrupt code
// shares one pipe and one flag between a signal handler and a waiting thread, both set up by
// CatchInterrupt. The root-store functions answer that there is no such store here.
#define ORQ_RELATIVE_LIBDIR "../lib"
#endif
// The module's SONAME, the build's own: the name the runtime package installs, so orq
// needs no development files, and a module of another major version is never loaded.
#ifndef ORQ_MODULE_SONAME
#define ORQ_MODULE_SONAME "libORQPort.so.1"
#endif

namespace orqhost {

namespace {

constexpr const char* kLibraryName = ORQ_MODULE_SONAME;

// Folder of the running program, taken from the /proc link and not from argv, so it holds however
// orq was started. Empty when the link cannot be read; Open then leaves the search to the system
// loader.
std::string ExecutableFolder() {
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return std::string();
    // readlink writes no terminating zero, so the length must come from its result.
    std::string text(path, static_cast<size_t>(n));
    const size_t slash = text.rfind('/');
    return slash == std::string::npos ? std::string() : text.substr(0, slash);
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Makes every missing folder of `path`; the ones made here get `mode`.
bool MakeFolders(const std::string& path, mode_t mode) {
    // Starts at 1 so the root slash never yields an empty part. "/home/u/.config" is made as
    // "/home", "/home/u", "/home/u/.config"; a part that exists already is passed over with its
    // mode unchanged.
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') continue;
        const std::string part = path.substr(0, pos);
        if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// What a file that is not a plain file is, for the line that refuses it.
const char* KindOfFile(mode_t mode) {
    if (S_ISLNK(mode)) return "a link";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a plain file";
}

}  // namespace

std::unique_ptr<CModuleLibrary> CModuleLibrary::Open(const std::string& explicitPath, std::string& error) {
    std::vector<std::string> candidates;
    if (!explicitPath.empty()) {
        candidates.push_back(explicitPath);
    } else {
        const std::string folder = ExecutableFolder();
        if (!folder.empty()) {
            candidates.push_back(folder + "/" + kLibraryName);
            // The adjacent literals join first, so with the default setting a program in /usr/bin
            // looks for /usr/bin/../lib/libORQPort.so.1.
            candidates.push_back(folder + "/" ORQ_RELATIVE_LIBDIR "/" + kLibraryName);
        }
        candidates.push_back(kLibraryName);  // the system loader's own search
    }
    error.clear();
    for (const std::string& path : candidates) {
        // A bare name goes to the system loader; a path only when the file is there,
        // so the error names the library that really failed to load.
        if (path.find('/') != std::string::npos && !Exists(path) && explicitPath.empty()) continue;
        // RTLD_NOW resolves the functions the library needs at load time, so a missing one fails
        // here with a message and not in the middle of a command. RTLD_LOCAL keeps its symbols
        // from serving libraries loaded later.
        if (void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
            return std::unique_ptr<CModuleLibrary>(new CModuleLibrary(handle, path));
        }
        const char* why = ::dlerror();
        error = why ? why : ("cannot load " + path);
    }
    if (error.empty()) error = std::string("cannot find ") + kLibraryName + " (use --lib or ORQ_LIB)";
    return nullptr;
}

CModuleLibrary::~CModuleLibrary() { ::dlclose(handle_); }

// Null when the module has no such export; the caller must test for it before calling.
void* CModuleLibrary::Find(const char* name) const { return ::dlsym(handle_, name); }

void* CModuleLibrary::FindDeviceKey() const { return ::dlsym(handle_, "ORQGetDeviceKey"); }

std::string ConfigFolder() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // A relative value is passed over, as the XDG rules ask, and HOME decides: "/x" gives
    // "/x/orq", while "x" gives ~/.config/orq.
    if (xdg && *xdg == '/') return std::string(xdg) + "/orq";
    const char* home = std::getenv("HOME");
    if (home && *home) return std::string(home) + "/.config/orq";
    return std::string();
}

std::string ConfigFolderRule() { return "$XDG_CONFIG_HOME/orq, or ~/.config/orq without it"; }

bool WritePrivateFile(const std::string& folder, const std::string& name, const std::string& text,
                      std::string& error) {
    if (folder.empty()) {
        error = "no home folder for orq's files";
        return false;
    }
    // mkdir leaves an existing folder's mode alone, so the chmod is what makes the folder private
    // when it was there before.
    if (!MakeFolders(folder, 0700) || ::chmod(folder.c_str(), 0700) != 0) {
        error = "cannot make " + folder + ": " + std::strerror(errno);
        return false;
    }
    const std::string target = folder + "/" + name;
    // mkstemp makes the file with mode 0600 and a name no other run has.
    std::string temp = folder + "/." + name + ".XXXXXX";
    const int fd = ::mkstemp(&temp[0]);
    if (fd < 0) {
        error = "cannot write in " + folder + ": " + std::strerror(errno);
        return false;
    }
    size_t done = 0;
    // write may take only a part of the text, so the loop goes on from `done`; a signal before any
    // byte was taken is simply retried.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // The data is flushed to disk before the rename, so a crash does not leave the new name on a
    // file whose contents never arrived.
    const bool written = done == text.size() && ::fsync(fd) == 0;
    // Kept now because close may change errno. The message below uses it when writing failed, and
    // the current errno when the rename did.
    const int writeErrno = errno;
    ::close(fd);
    if (!written || ::rename(temp.c_str(), target.c_str()) != 0) {
        error = "cannot write " + target + ": " + std::strerror(written ? errno : writeErrno);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

bool ReadPrivateFile(const std::string& path, std::string& text, std::string& warning, std::string& error) {
    text.clear();
    warning.clear();
    error.clear();
    auto refuse = [&](const std::string& why) {
        error = path + " is refused because " + why + "; remove it and sign in again";
    };
    // No following a link: the check must be of the file that is read. Not blocking:
    // the open of a FIFO or a device in the file's place would wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int openErrno = errno;
        struct stat link {};
        // ELOOP can also come from a chain of links among the folders of the path, so lstat
        // confirms that the last part itself is a link before the message says so.
        if (openErrno == ELOOP && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
            refuse(std::string("it is ") + KindOfFile(link.st_mode));
        } else if (openErrno != ENOENT) {
            error = "cannot read " + path + ": " + std::strerror(openErrno);
        }
        return false;
    }
    struct stat st {};
    // The checks use the open descriptor, not the path, so they describe the same file that is
    // read below even if the path is replaced meanwhile.
    bool usable = ::fstat(fd, &st) == 0;
    if (!usable) {
        error = "cannot read " + path + ": " + std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        refuse(std::string("it is ") + KindOfFile(st.st_mode));
        usable = false;
    } else if (st.st_uid != ::geteuid()) {
        refuse("it belongs to another user");
        usable = false;
    } else if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        if (::fchmod(fd, 0600) != 0) {
            error = path + " can be read by others (mode " + mode + ") and cannot be set back to 0600: " +
                    std::strerror(errno);
            usable = false;
        } else {
            warning = path + " could be read by others (mode " + mode + "); it is set back to 0600";
        }
    }
    // A plain file: reads block again as reads of a file do.
    if (usable && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        usable = false;
    }
    if (usable) {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error = "cannot read " + path + ": " + std::strerror(errno);
                usable = false;
            }
            if (n <= 0) break;
            text.append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return usable;
}

std::string WritableFileProblem(const std::string& path) {
    const size_t slash = path.rfind('/');
    // "out.txt" gives ".", "/out.txt" gives "/", and "/a/out.txt" gives "/a"; without the middle
    // case the root would become an empty name.
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return path + " is a folder";
    if (::stat(folder.c_str(), &st) != 0) return "no folder " + folder;
    if (!S_ISDIR(st.st_mode)) return folder + " is not a folder";
    if (::access(folder.c_str(), W_OK) != 0) return "cannot write in " + folder;
    return "";
}

std::string MakePrivateTempFile(const std::string& prefix, std::string& error) {
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    // mkstemp replaces the six X's in `path` itself, so the string returned is the real name. The
    // file stays behind, empty, for the caller to remove.
    const int fd = ::mkstemp(&path[0]);
    if (fd < 0) {
        error = std::strerror(errno);
        return "";
    }
    ::close(fd);
    return path;
}

void RemoveFile(const std::string& path) { ::unlink(path.c_str()); }

std::string TcpConnectProblem(const std::string& host, int port, int seconds) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) {
        return "the name " + host + " cannot be resolved";
    }
    std::string problem = "no connection within " + std::to_string(seconds) + " s";
    for (addrinfo* a = found; a; a = a->ai_next) {
        // Non-blocking, so connect returns at once and the poll below sets how long to wait, not
        // the system's own much longer limit.
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        int error = 0;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            error = errno;
            if (error == EINPROGRESS) {
                pollfd p{fd, POLLOUT, 0};
                // Assumed until poll says the socket is ready; then SO_ERROR replaces it with the
                // real result of the connection, 0 when it was made.
                error = ETIMEDOUT;
                if (::poll(&p, 1, seconds * 1000) == 1) {
                    socklen_t length = sizeof error;
                    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
                }
            }
        }
        ::close(fd);
        if (error == 0) {
            problem.clear();
            break;
        }
        // Overwritten by each address that fails, so the text returned is that of the last one
        // tried; one success clears it and ends the loop.
        problem = error == ECONNREFUSED ? "connection refused"
                  : error == ETIMEDOUT  ? "no connection within " + std::to_string(seconds) + " s"
                                        : std::string(std::strerror(error));
    }
    ::freeaddrinfo(found);
    return problem;
}

void SetSocketTimeouts(int socket, int seconds) {
    // Zero seconds would mean no limit at all to the socket, not an immediate timeout.
    timeval limit{seconds, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

bool IsTerminal(FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

int TerminalColumns(FILE* stream) {
    winsize size{};
    // Some terminals answer with 0 columns, which counts as no answer.
    if (::ioctl(::fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    const char* columns = std::getenv("COLUMNS");
    const long n = columns ? std::strtol(columns, nullptr, 10) : 0;
    // strtol gives 0 for text that is no number, so "wide", "0" and "20000" all end at 80, while
    // "120" is taken.
    return n > 0 && n <= 10000 ? static_cast<int>(n) : 80;
}

std::vector<std::string> SystemRootsDer() { return {}; }

bool HasUserRootStore() { return false; }

RootStoreChange AddUserRoot(const std::string&, std::string&) { return RootStoreChange::kNoUserRoots; }

RootStoreChange RemoveUserRoots(const std::string&, int& removed, std::string&) {
    removed = 0;
    return RootStoreChange::kNoUserRoots;
}

// The last argument 0 keeps a value that is already set; SetEnv passes 1 to replace it.
void SetEnvIfUnset(const char* name, const char* value) { ::setenv(name, value, 0); }

void SetEnv(const char* name, const char* value) { ::setenv(name, value, 1); }

namespace {

int g_interruptPipe[2] = {-1, -1};
std::atomic<int> g_interruptArrived{0};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler stores it");

// Runs as a signal handler, so it does only what is allowed there: a lock-free store and a write.
// The flag is set before the byte is sent, so InterruptArrived is already true when the callback
// starts. errno is put back because the interrupted code may be about to read it.
void NoteInterrupt(int) {
    g_interruptArrived = 1;
    const int saved = errno;
    const char byte = 1;
    (void)!::write(g_interruptPipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

void CatchInterrupt(void (*onInterrupt)()) {
    // Without a pipe no handler is installed, and Ctrl-C keeps its usual effect. The pipe must
    // exist before the handler, which writes to it.
    if (::pipe(g_interruptPipe) != 0) return;
    // The handler only writes a byte: what an interrupt does runs on this thread, where
    // it may lock and call into the module.
    std::thread([onInterrupt] {
        char byte = 0;
        while (::read(g_interruptPipe[0], &byte, 1) < 0 && errno == EINTR) {
        }
        onInterrupt();
    }).detach();
    struct sigaction action {};
    action.sa_handler = &NoteInterrupt;
    sigemptyset(&action.sa_mask);
    // SA_RESETHAND restores the default action once the handler is entered, which is why a second
    // Ctrl-C ends the process.
    action.sa_flags = SA_RESETHAND;  // no SA_RESTART: a blocked prompt read fails
    ::sigaction(SIGINT, &action, nullptr);
}

bool InterruptArrived() { return g_interruptArrived.load() != 0; }

}  // namespace orqhost
