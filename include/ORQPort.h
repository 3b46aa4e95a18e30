/*
 * ORQPort: the host's interface to the member and shop service.
 *
 * The module signs a member in (WeChat scan, SMS code, or a kept token text), reads
 * the application's product record, places and pays orders, lists coupons and orders,
 * stores and looks up hash-key pairs and sends usage events. Each of these is one
 * HTTPS request with a JSON answer, made on the thread that calls (the usage events
 * excepted: the manager's worker thread sends them).
 *
 * Start here: load the module, call ORQInit once with the application's name (below)
 * and use the IORQManager it returns for everything else; ORQGetLastOutcome tells,
 * after any call, why it failed.
 *
 * How the module reaches its service
 *
 *   URL: the environment variable ORQ_SERVICE_URL, else the URL the module was built
 *   with. ORQInit reads it and the manager keeps it for its whole life. It must start
 *   with "https://", name a host, and end with "/" (e.g. "https://shop.example:8443/");
 *   the module appends its own paths ("api/buyer/..."), so a URL usually ends with the
 *   port and "/". Any other value fails ORQInit (null, outcome ORQ_OUTCOME_BAD_CALL,
 *   "Invalid service URL setting: ...").
 *
 *   Trust: the service's certificate must chain to a trusted root and name the URL's
 *   host (or address); a wildcard matches one whole label only. On Linux the trusted
 *   roots are OpenSSL's default ones: the file SSL_CERT_FILE and the folder
 *   SSL_CERT_DIR when set, else the system's store (/etc/ssl/certs on Debian). On
 *   Windows they are the "ROOT" system store as the current user sees it (the
 *   machine's roots and the user's own); a root added there is used within an hour
 *   (the module reads the store again when its copy is older). A certificate that is
 *   not trusted fails the exchange (outcome ORQ_OUTCOME_UNTRUSTED). The handshake
 *   offers TLS 1.2 and 1.3 only: a service that speaks only older versions fails as
 *   unreachable (ORQ_OUTCOME_UNREACHABLE), with a cause that says so.
 *
 *   Proxy: https_proxy, HTTPS_PROXY, all_proxy or ALL_PROXY (and no_proxy) in the
 *   environment on every platform, else on Windows the user's proxy settings; the
 *   README beside the module tells their forms.
 *
 *   appName (ORQInit): the application the service knows the host by. It selects the
 *   application's product record and every order, list and event carries it. The
 *   service matches it exactly, letter case included: against the development service
 *   "orq-demo" works and "ORQ-DEMO" fails with code 404.
 *
 * Platforms: libORQPort.so on Linux (SONAME libORQPort.so.<major>); ORQPort.dll for
 * 32-bit (i686) Windows, also under 64-bit Windows: built for and supported on
 * Windows 10 and later; it imports nothing newer than Windows Vista (the SRW locks,
 * GetTickCount64, CancelIoEx, WSAPoll), so it needs Vista or Server 2008 to load. ORQInit must not be called inside DllMain or the constructor of a global
 * object of a DLL (which runs inside DllMain): each exchange starts a watchdog thread and
 * waits for it to end, which the loader's lock forbids there, so the call never
 * returns (even once the service has answered).
 *
 * Compilers: the interfaces and the functions below hold for any compiler of the
 * platform's C++ ABI (on Windows: Microsoft's compiler and clang-cl as well as
 * mingw-w64's GCC). The Windows DLL also exports the classes of the JSON library it is
 * built with, under GCC's names for them: they serve only hosts built with the same GNU
 * toolchain (mingw-w64 GCC, i686, posix threads) against the same library version; a
 * host built with Microsoft's compiler cannot link or call them.
 *
 * Versions: ORQPortVersion.h, installed beside this header and included by it, gives
 * ORQPORT_VERSION_MAJOR, _MINOR, _PATCH, ORQPORT_VERSION_STRING and the ordered number
 * ORQPORT_VERSION. The CMake package, the pkg-config file, the Windows version resource
 * and the SONAME on Linux carry the same version.
 *
 * This header (with ORQPortVersion.h) stands alone and compiles as C++11 or later.
 * ORQPortAnswers.md, installed beside it, lists for every slot the paths its answer
 * holds (names, kinds, an example value).
 */
#ifndef ORQPORT_H
#define ORQPORT_H

#include "ORQPortVersion.h"

#if defined(_WIN32)
#define ORQ_CALL __cdecl
#if defined(ORQM_BUILDING_MODULE)
#define ORQ_EXPORT
#else
#define ORQ_EXPORT __declspec(dllimport)
#endif
#else
#define ORQ_CALL
#if defined(ORQM_BUILDING_MODULE)
#define ORQ_EXPORT __attribute__((visibility("default")))
#else
#define ORQ_EXPORT
#endif
#endif

namespace ORQM {
class IORQManager;
}

/* ---- Outcomes ----------------------------------------------------------------------
 *
 * Every operation reports failure through its result (null, false, -1, an empty or
 * unchanged text, as each says); nothing is thrown across this interface. Why it
 * failed is the calling thread's outcome, which ORQGetLastOutcome reads: */
#define ORQ_OUTCOME_OK 0            /* the call did what it was asked */
#define ORQ_OUTCOME_NOT_SIGNED_IN 1 /* no sign-in, or the service refused the token (code 401) */
#define ORQ_OUTCOME_SERVICE_ERROR 2 /* the service answered another code than 200 */
#define ORQ_OUTCOME_UNREACHABLE 3   /* no answer: connection refused, name look-up, time-out, proxy */
#define ORQ_OUTCOME_UNTRUSTED 4     /* the certificate's chain or host name was refused */
#define ORQ_OUTCOME_BAD_ANSWER 5    /* an answer unreadable, past a bound, or not an envelope */
#define ORQ_OUTCOME_CANCELLED 6     /* ORQCancelCalls cut it */
#define ORQ_OUTCOME_TIMED_OUT 7     /* the thread's call time limit (ORQSetCallTimeout) cut it */
#define ORQ_OUTCOME_BAD_CALL 8      /* refused before any exchange: an argument or state not taken */

extern "C" {

/* Builds the manager for appName (see "How the module reaches its service" above), or
 * returns the live one when appName is null or equal to its name ignoring case
 * (another name rebuilds it; pointers into the old one become invalid). Blocks for
 * one request cycle (see ORQCancelCalls), the read of the product record. Null when
 * start-up fails, with the outcome of that read (ORQ_OUTCOME_SERVICE_ERROR with code
 * 404 for an appName the service does not know) or ORQ_OUTCOME_BAD_CALL for the URL
 * setting; no manager then remains (also not the old one), and the next ORQInit
 * builds anew. Release the manager with its Release (slot 0).
 *
 * Threads: ORQInit and IORQManager::Release come from one thread and never while other
 * calls into the module run, and never inside DllMain (above). Release may come from
 * a global object's destructor, and a host may also end the process without it, even
 * while calls into the module still run on its other threads. Once the process has
 * begun to end, the module may break off the exchanges still running on other
 * threads (they fail). The events still waiting at exit are sent within Release's
 * bound: by a Release from a global destructor, and on Linux, when no Release has come
 * by then, by the module's own exit handler, which runs before the destructors of a
 * host that loaded the module at run time and before its exchanges close. A Release
 * after that handler finds them sent; events committed after it are given up (counted
 * in the log). */
ORQ_EXPORT ORQM::IORQManager* ORQ_CALL ORQInit(const char* appName);

/* The calling thread's outcome of its last call into the module: of every export
 * (this one excepted: it only reads) and of every slot of every object. Returns the
 * kind, ORQ_OUTCOME_OK when the call did what it was asked or before any call, and
 * copies into `text` (unless it is null or size is 0 or less) the call's cause as one
 * line of UTF-8, NUL-terminated and cut to `size` bytes at a character's boundary: ""
 * for ORQ_OUTCOME_OK; for kinds 2 to 5 the last attempt's cause in the words of the
 * log's warning line ("The service answered code 503: MESSAGE", "Request to HOST:PORT
 * failed after 5 attempts: connection refused or unreachable", "parse failed[...]");
 * for a cut call "Request cancelled" or "Request past the call time limit of N ms",
 * followed in brackets by the cause of the attempt that had failed before the cut. A
 * text of 1024 bytes holds every cause whole. Any thread, any time, before ORQInit
 * too; it blocks for nothing, throws nothing and allocates nothing.
 *
 * Each thread has its own outcome: other threads' calls, and the usage events the
 * manager's worker sends, never change it. Within a call, a log handler on the
 * calling thread reads the outcome so far: after a failed attempt, at the line
 * "[WARN] Request failed, Try after 5 seconds", that attempt's kind and cause. A host
 * that will not wait for the rest of the cycle (a certificate another attempt cannot
 * mend) may then cut the call with ORQCancelCalls. A call made from a log handler
 * during another call of its thread (ORQCancelCalls, say) is part of that call and
 * leaves its outcome as it is.
 *
 * Answers that are not failures: a login poll answered "not yet" (Login gives 1) and a
 * QueryPaid that is false because the order is unpaid give ORQ_OUTCOME_OK. A slot that
 * answers from what it kept (QueryHashKey's last answer) gives the kind of what
 * happened on the wire. ORQ_OUTCOME_NOT_SIGNED_IN is code 401 from the service, and
 * any code other than 200 for a request that needed a sign-in and had none. When
 * memory runs out the call gives ORQ_OUTCOME_BAD_CALL with a text that says so. */
ORQ_EXPORT int ORQ_CALL ORQGetLastOutcome(char* text, int size);

/* ---- Log ---------------------------------------------------------------------------
 *
 * The module writes warnings and errors to standard error (the environment variables
 * ORQ_LOG_LEVEL, e.g. "2" for information lines too or "off", and ORQ_LOG_FILE change
 * that; on Windows it also writes to the debugger output). A host takes every line
 * into its own log with ORQSetLogHandler, below.
 *
 * A request cycle that ends without an answer leaves one warning line with the
 * service's host and port and the last attempt's cause ("[WARN] Request to HOST:PORT
 * failed after N attempts: CAUSE"), and an answer with a code other than 200 (or 0)
 * one warning line with the code and the service's message ("[WARN] The service
 * answered code N: MESSAGE", at most 512 bytes of it, control characters escaped,
 * secrets redacted).
 *
 * A call the host cut short (ORQCancelCalls or the thread's ORQSetCallTimeout) writes
 * no warning or error line of its own: one information line, "[INFO] Request
 * cancelled" or "[INFO] Request past the call time limit of N ms", and the failure
 * lines the operation writes for other ends ("Wrong response", "[EROR] ProductInfoV2
 * section failed", "[EROR] Order failed" and the like) are left out. When attempts
 * had failed before the cut, the last one's cause is a warning all the same ("[WARN]
 * Request to HOST:PORT failed after N attempts: CAUSE", written just before the
 * information line), since it is the service's or the network's fault, not the cut.
 *
 * Every line is one line: texts that come from outside (an answer's body or keys, the
 * service's texts, the host's texts and URLs) enter it with line feed, carriage return
 * and tab written as \n, \r, \t, a backslash as \\, other control characters and
 * bytes that are not UTF-8 as \xNN, and at most 512 bytes of each, followed by
 * "...(N bytes)" when it was longer; no line's text passes 8 KiB. */

/* Levels of the lines a log handler receives. */
#define ORQ_LOG_INFO 2
#define ORQ_LOG_WARN 3
#define ORQ_LOG_ERROR 4

/* The host's receiver of the module's log lines (see ORQSetLogHandler). level is
 * ORQ_LOG_INFO, ORQ_LOG_WARN or ORQ_LOG_ERROR; line is "<source file>:<line> <text>",
 * without a line feed, valid only during the call; context is what the host passed. */
typedef void(ORQ_CALL* ORQLogHandler)(void* context, int level, const char* line);

/* Routes the module's log into the host's. From its return on, every line the module
 * logs, at every level whatever ORQ_LOG_LEVEL says (the host filters by level), goes
 * to handler(context, level, line) instead of the default sink (standard error or
 * ORQ_LOG_FILE, and on Windows the debugger output). A null handler restores the
 * default sink. It may be called from any thread at any time, before ORQInit too;
 * the trace file is not affected. When memory runs out the handler is not installed
 * (the one it replaces is taken out all the same) and the default sink gets the error
 * line "Log handler not installed: out of memory; lines go to the default sink": call
 * it again later.
 *
 * Threads: the handler runs on the thread that logs: the host's own threads inside any
 * operation, and the module's threads (the manager's worker, which sends the usage
 * events, and threads as they start and end), often on several threads at once. It
 * must be safe to call concurrently and should return soon: the operation that logged
 * waits for it.
 *
 * Lifetime: once ORQSetLogHandler returns, the handler it replaced is not running on
 * any other thread and is never called again, so its context may be freed. To keep
 * that promise it waits for calls in progress on other threads: do not call it while
 * holding a lock your handler takes. A handler that replaces or removes itself
 * finishes the call it is in. Remove the handler before its code is unloaded.
 *
 * Calls back: the handler may call ORQSetLogHandler, ORQGetLastOutcome and any
 * operation the thread rules above allow at that point (never ORQInit or
 * IORQManager::Release, which must not run during other calls). A line the module
 * logs on a thread while that thread is inside the handler goes to the default sink,
 * never to a handler, so a handler is never entered again from within itself. */
ORQ_EXPORT void ORQ_CALL ORQSetLogHandler(ORQLogHandler handler, void* context);

/* ---- How long a call blocks, and how to stop it -----------------------------------
 *
 * Every operation that talks to the service runs on the calling thread and blocks it
 * for one request cycle: up to five attempts while no answer arrives, with a 5-second
 * pause after each one that failed. One attempt (connection, TLS handshake, request
 * and answer) ends within 30 s whatever the service or the network does, and gives up
 * a connection not made within 10 s. So a cycle takes about 25 s in all when the
 * service refuses connections, about 75 s when its address does not answer, and never
 * more than 2 min 55 s (5 x 30 s + 25 s), plus the time the system takes to look up
 * the service's name. An untrusted certificate is tried again like any other failed
 * attempt (a host that knows better cuts it, see ORQGetLastOutcome). An attempt for
 * which the process has no handle left to watch its connection (and so to end it in
 * time) fails before it connects (ORQ_OUTCOME_UNREACHABLE).
 *
 * Repeats: an attempt that brings no answer (time-out, lost connection, empty body)
 * is sent again, and the service may have acted on it before the answer was lost. For
 * the operations that POST (each says "POST, may repeat") the service can therefore
 * receive the same request up to five times: a second order, a second SMS, a coupon
 * claimed again. An answer that arrives is never repeated, whatever it says. */

/* Cuts short every operation that is, at the moment of the call, inside a request cycle
 * (an exchange with the service or a pause between attempts), on any host thread: each
 * returns its documented failure value within 200 ms (null, false, the unchanged or
 * earlier text, for a login -3), ORQInit null, with the outcome ORQ_OUTCOME_CANCELLED;
 * one inside the system's look-up of the service's name (or, on Windows, of the proxy
 * settings) returns once that look-up has ended, without sending anything. Operations
 * that start after it returns run as usual; while none runs it changes nothing. The
 * manager's worker thread is not affected: it goes on sending the usage events, and
 * Release stays bounded as its slot says. The log has one information line for each
 * operation cut short (see "Log").
 *
 * What a cut-short operation had sent stays sent: no further request goes out, but the
 * service may already have received, and acted on, the request in flight. After a cut
 * POST the order may exist (ask with QueryOrders or QueryPaid), the SMS may have been
 * sent, the coupons claimed, the keys stored; a cut WeChat poll leaves the scan as it
 * was (poll again).
 *
 * Threads: this and ORQSetCallTimeout may be called from any thread at any time, also
 * while other calls into the module run, and from a log handler; neither on the
 * thread that is running ORQInit or IORQManager::Release (from a log handler called
 * there: cut those from another thread).
 *
 * A GUI host keeps the calls off its UI thread, gives the threads that make them a
 * limit, and lets the member stop a wait:
 *
 *     worker thread:   ORQSetCallTimeout(5000);             // an answer in 5 s, or none
 *                      int result = login->Login(true);     // -3: cancelled or too late
 *                      int why = ORQGetLastOutcome(text, sizeof text);
 *     Cancel button:   ORQCancelCalls();                    // returns at once
 */
ORQ_EXPORT void ORQ_CALL ORQCancelCalls();

/* From now on, each operation the calling thread calls ends its request cycle, attempts
 * and pauses included, within `milliseconds` of real time (plus 200 ms and the time
 * the system takes to look up the service's name), with the same failure value as a
 * cancel and the outcome ORQ_OUTCOME_TIMED_OUT. 0 (or less) restores the module's own
 * bounds. Other threads keep their own limit; a thread starts without one. On a thread
 * of the module (a log handler called by the manager's worker) it changes nothing: the
 * worker's batches keep the module's own bounds. */
ORQ_EXPORT void ORQ_CALL ORQSetCallTimeout(int milliseconds);

/* ---- Identity ---------------------------------------------------------------------- */

/* "ORQPort <build date> <build time> x86"; valid while the module is loaded. */
ORQ_EXPORT const char* ORQ_CALL ORQGetVersion();

/* The device key: "" or 32 lower-case hex digits; the same pointer on every call,
 * from any thread, with or without ORQInit; valid while the module is loaded. On
 * Windows this is ordinal 32, without a name: a host linked through the import library
 * (ORQPort.lib, or libORQPort.dll.a for GNU toolchains) calls it by this declaration,
 * which the import library binds to ordinal 32; a host that loads the module at run
 * time finds it with GetProcAddress(module, MAKEINTRESOURCEA(32)), never by name. */
ORQ_EXPORT const char* ORQ_CALL ORQGetDeviceKey();
}

/* Types of the exports, for hosts that find them at run time (on Windows by name:
 * ORQInit @1, ORQGetVersion @2, ORQSetLogHandler @443, ORQCancelCalls @444,
 * ORQSetCallTimeout @445, ORQGetLastOutcome @446; the device key by ordinal 32 only). */
typedef ORQM::IORQManager*(ORQ_CALL* ORQInitFn)(const char* appName);
typedef int(ORQ_CALL* ORQGetLastOutcomeFn)(char* text, int size);
typedef void(ORQ_CALL* ORQSetLogHandlerFn)(ORQLogHandler handler, void* context);
typedef void(ORQ_CALL* ORQCancelCallsFn)();
typedef void(ORQ_CALL* ORQSetCallTimeoutFn)(int milliseconds);
typedef const char*(ORQ_CALL* ORQGetVersionFn)();
typedef const char*(ORQ_CALL* ORQGetDeviceKeyFn)();

namespace ORQM {

/* ---- The manager and its objects ---------------------------------------------------
 *
 * Every interface below is an abstract class of virtual operations only; call them
 * through the pointer you got, never construct or delete them yourself.
 *
 * Ownership: every interface pointer a slot returns is yours and must be released
 * exactly once with Release(), before you release the manager. Texts
 * returned as `const char*` belong to the object that returned them; each operation
 * says how long the text stays valid. Texts in and out are NUL-terminated UTF-8; a
 * null text argument counts as empty unless an operation says otherwise.
 *
 * Threads: an object is used by one thread at a time (a search agent together with the
 * agents of its pages counts as one object); the manager's operations may be called
 * from several threads at once, and different objects may be used on different
 * threads at once. Operations that do not block never touch the network.
 *
 * Outcomes: each slot gives ORQ_OUTCOME_OK when it did what it was asked. "Outcomes:
 * wire" below stands for the kinds a request cycle can end with: NOT_SIGNED_IN,
 * SERVICE_ERROR, UNREACHABLE, UNTRUSTED, BAD_ANSWER, CANCELLED, TIMED_OUT.
 *
 * When memory runs out, an operation fails as it documents for any other failure. */

class IBase {
public:
    /* Slot 0: destroys the object; do not use the pointer afterwards. Does not block;
     * the manager's Release is the exception (see IORQManager). */
    virtual void Release() = 0;
};

class IWeChatLogin;
class ISmsLogin;
class ILoginBusiness;
class IOrder;
class IDataAgent;
class ISearchAgent;
class IEvtCommit;

/* The root interface, from ORQInit. Release destroys it for every holder; release every
 * object you got from it first. Release first sends the events still waiting, in
 * batches of eleven, while the service answers: it stops at the first batch that gets
 * no answer within a whole request cycle, and starts no batch later than 30 s after it
 * was called. So it returns within 30 s plus one request cycle, and within about one
 * request cycle when the service cannot be reached. Events it does not send are given
 * up and counted in one warning line in the log; its outcome is ORQ_OUTCOME_OK all the
 * same (the events are the worker's). ORQInit with another name ends the old manager
 * the same way. */
class IORQManager : public IBase {
public:
    /* Slot 1: a new WeChat scan login. Does not block; null only when memory ran out
     * (BAD_CALL). Yours to release. */
    virtual IWeChatLogin* CreateWeChatLogin() = 0;
    /* Slot 2: a new SMS login for `mobile` (sent as given). Does not block; null only
     * when memory ran out (BAD_CALL). Yours to release. */
    virtual ISmsLogin* CreateSmsLogin(const char* mobile) = 0;
    /* Slot 3: a new purchase of `skuId`. Does not block; null only when memory ran out
     * (BAD_CALL). Yours to release. */
    virtual IOrder* CreateOrder(const char* skuId) = 0;
    /* Slot 4: the product record read at start-up. Does not block. Each call returns
     * a new agent: release each one (an agent not released leaks); it reads the record
     * until the manager ends. Null only when memory ran out (BAD_CALL). */
    virtual IDataAgent* GetProductInfo() = 0;
    /* Slot 5: the product record for `ct`, passed on as ?ct=. Blocks for one request
     * cycle. An agent that owns its answer (yours to release, readable until you do),
     * or null: no answer, an unreadable one, or a code other than 200. Outcomes: wire. */
    virtual IDataAgent* QueryProductInfoV2(const char* ct) = 0;
    /* Slot 6: the answer of the latest login at the time of the call. Does not block;
     * null before any login (OK) or when memory ran out (BAD_CALL). The agent keeps
     * that answer readable until you release it, also after a later login (on any
     * thread) has replaced it. */
    virtual IDataAgent* GetLoginInfo() = 0;
    /* Slot 7: claims comma-separated coupon ids. Blocks for one request cycle. POST,
     * may repeat. An agent that owns its answer (yours to release), or null: couponIds
     * empty (nothing is sent, BAD_CALL), no answer, an unreadable one, or a code other
     * than 200 and 0. Outcomes: wire, BAD_CALL. */
    virtual IDataAgent* ReceiveCoupons(const char* couponIds) = 0;
    /* Slot 8: a search agent over the member's coupons of `memberCouponStatus` (empty:
     * all). Does not block and sends nothing: each NextPage does. Null only when memory
     * ran out (BAD_CALL). Yours to release, after the agents of its pages. */
    virtual ISearchAgent* QueryCoupons(const char* memberCouponStatus) = 0;
    /* Slot 9: a search agent over the member's orders, as slot 8. Every order of the
     * member when orderSn is empty: the module then logs one soft assertion line
     * ("assertion failed at ...: !orderSn.empty()") and the call goes on; a host
     * listing all orders may ignore that line. */
    virtual ISearchAgent* QueryOrders(const char* orderSn) = 0;
    /* Slot 10: a new builder of usage events. Does not block; null only when memory ran
     * out (BAD_CALL). Yours to release; events it committed stay queued after that. */
    virtual IEvtCommit* CreateEvtCommit() = 0;
    /* Slot 11: a silent login from a token text kept by the host (GetLoginToken). Does
     * not block, and its Login makes no request. Null only when memory ran out
     * (BAD_CALL). Yours to release. */
    virtual ILoginBusiness* CreateAutoLogin(const char* loginToken) = 0;
    /* Slot 12: the member's profile. Blocks for one request cycle. An agent that owns
     * its answer (yours to release), or null: no answer, an unreadable one, or a code
     * other than 200. Outcomes: wire (NOT_SIGNED_IN without a sign-in). */
    virtual IDataAgent* QueryMemberInfo(int reserved) = 0;
    /* Slot 13: stores count pairs (pairs with an empty or null key are left out).
     * Blocks for one request cycle. POST, may repeat (storing the same pairs again).
     * True when the service stored them; false, and nothing is sent, when count is above
     * 0 and either array is null (BAD_CALL); false for no answer, an unreadable one or a
     * code other than 200. Outcomes: wire, BAD_CALL. */
    virtual bool StoreHashKeys(const char** hashKeysA, const char** hashKeysB, int count) = 0;
    /* Slot 14: key B for key A. Blocks for one request cycle. When the lookup fails,
     * the calling thread's last successful answer ("" before one), with the outcome of
     * the failed lookup; never null. Each calling thread has its own text, owned by the
     * manager: valid until the same thread's next QueryHashKey or the manager ends, and
     * never changed by other threads' calls. The manager keeps one such text per thread
     * that has called this, until it ends. Outcomes: wire. */
    virtual const char* QueryHashKey(const char* hashKeyA) = 0;
};

/* Reads one answer of the service by path, e.g. "result/accessToken" or
 * "result/[0]/hashKeyB" (names compared ignoring ASCII case; "[i]" is element i of a
 * list; ORQPortAnswers.md lists each slot's paths). A missing path or a value of
 * another kind gives the default shown, with ORQ_OUTCOME_OK (and a warning line for a
 * missing path). No getter blocks.
 *
 * Answers: no answer of the service may cost the module more memory than a 32-bit
 * host can spare, so the module reads one only within these bounds: a head of at most
 * 64 KiB (65536 bytes, interim "100 Continue" answers included) with a status line of
 * at most 512 bytes and at most 100 header lines of at most 8192 bytes each (a line's
 * length counts its line end); a chunked body's chunk-size lines of at most 1024
 * bytes each; a body of at most 4 MiB (4194304 bytes) holding at most 1048576 values
 * in all (member names not counted); a "result" of at most 100000 values (each
 * object, list, text, number, true, false and null counts, the result itself
 * included); JSON nested at most 64 levels deep (the answer's own level included).
 * A head or body past its bound is dropped while it arrives, before any of it is
 * parsed; an answer nested deeper is refused before it is parsed. An answer past a
 * bound is unreadable, and so is one sent compressed (the module asks for no
 * compression): the operation fails as for an unreadable answer (a login returns -1,
 * the outcome is ORQ_OUTCOME_BAD_ANSWER), the answer is not asked for again, and the
 * log has one error line saying why. Of one answer's unknown or unreadable members the
 * log names at most 10, in a line each, and one more line counts the rest.
 *
 * Stack: an answer at or past any of these bounds is read within 64 KiB of the
 * calling thread's stack, and the module's whole part of a call, exchange included,
 * stays within that too: calls may come from threads of 128 KiB (a log handler's own
 * needs come on top). */
class IDataAgent : public IBase {
public:
    /* Number of members or elements of an object or list; 0 otherwise. */
    virtual int GetCount(const char* path) = 0;
    /* Text value, or "" for anything else (null only from an agent without answer).
     * Valid as long as the agent's answer (see each factory). */
    virtual const char* GetString(const char* path) = 0;
    /* Integral number within 32 bits; 0 otherwise. */
    virtual int GetInt(const char* path) = 0;
    /* Integral number beyond 32 bits (a number within 32 bits gives 0 here). */
    virtual long long GetInt64(const char* path) = 0;
    /* Any number as double; 0.0 otherwise. */
    virtual double GetDouble(const char* path) = 0;
    /* true or false; false otherwise. */
    virtual bool GetBool(const char* path) = 0;
};

/* Walks a paged list (slots 8 and 9). A new search agent stands before page 1, at
 * page 0 with pages of 20; each NextPage asks for the page after the last one read.
 * Release page agents before the search agent. */
class ISearchAgent : public IBase {
public:
    /* Sets the number of the last page read; the next NextPage asks for page + 1. */
    virtual void SetPage(int page) = 0;
    virtual void SetPageSize(int size) = 0;
    virtual int GetPage() = 0;
    virtual int GetPageSize() = 0;
    /* Fetches the next page. Blocks for one request cycle. The agent returned (yours to
     * release, before this search agent) reads this search agent's current page: after
     * the next NextPage it reads what that call left. The page's elements are at
     * "result/records"; an empty list there means the list has no such page: past its
     * end (the page stays counted, so step back with SetPage to read it again). Null on
     * failure (no answer, an unreadable one, a code other than 200); GetPage is then
     * unchanged. Outcomes: wire. */
    virtual IDataAgent* NextPage() = 0;
};

/* A sign-in. Login results: 0 signed in; 1 not yet (scan not confirmed, or a token text
 * lacking a token); -1 unreadable answer or token text, or the login could not be
 * completed (memory ran out); -2 the service could not be reached; -3 cancelled or past
 * the call time limit (ORQCancelCalls, ORQSetCallTimeout); any other value is the
 * service's error code. A successful Login makes this sign-in the manager's: every
 * later request carries it, also after this object is released, until another login
 * succeeds or the manager ends. */
class ILoginBusiness : public IBase {
public:
    /* Blocks for one request cycle (no request for a token-text login). longVariant
     * chooses the long scan poll of a WeChat login and is ignored otherwise. Outcomes:
     * wire; OK for "not yet" (1) from a scan not confirmed; BAD_CALL for a token text
     * that cannot be read or lacks a token (drop that text). */
    virtual int Login(bool longVariant) = 0;
    /* Texts of this object's last successful login; valid until the next successful
     * Login of this object or Release. Do not block. */
    virtual const char* GetAccessToken() = 0;
    virtual const char* GetRefreshToken() = 0;
    /* The token text to keep for a later silent login (CreateAutoLogin); valid as the
     * two above. It is the member's secret: store it where only the member can read it. */
    virtual const char* GetLoginToken() = 0;
};

class IWeChatLogin : public ILoginBusiness {
public:
    /* The QR-code text to show; fetched once (the first call blocks for one request
     * cycle), "" when the fetch failed (the next call tries again; outcomes: wire).
     * Valid until Release. Then poll Login() until it returns 0: Login(false) answers
     * at once, so wait about a second between calls (each asks the service); the long
     * poll Login(true) is held by the service until the scan is confirmed or its own
     * bound passes, so call it again at once. Either gives 1 (OK) while the scan waits. */
    virtual const char* GetQrCode() = 0;
};

/* GetVerifyCode, then SendSms with it, then SetSmsCode with the code the member
 * received, then Login. Login() of an SMS login is a POST, may repeat: the code is sent
 * again. */
class ISmsLogin : public ILoginBusiness {
public:
    /* Fetches a new verification challenge. Blocks for one request cycle. "" on
     * failure (outcomes: wire). Valid until the next call or Release. */
    virtual const char* GetVerifyCode() = 0;
    /* Asks the service to send the SMS code; true when it accepted. Blocks for one
     * request cycle. POST, may repeat: the member may receive more than one SMS.
     * Outcomes: wire. */
    virtual bool SendSms(const char* verifyCode) = 0;
    /* Stores the code the member received, for Login. Does not block. True; false only
     * when memory ran out (the earlier code stays). */
    virtual bool SetSmsCode(const char* smsCode) = 0;
};

/* One purchase: PlaceOrder, then GetPayQrCode, then QueryPaid as often as needed. */
class IOrder : public IBase {
public:
    /* Creates the order (couponId and channel may be empty); true when the service
     * made it. Blocks for one request cycle. POST, may repeat: the service may make
     * more than one order, of which this object keeps the last answer's numbers.
     * Outcomes: wire. */
    virtual bool PlaceOrder(const char* couponId, const char* channel) = 0;
    /* Fetches the payment QR-code text (Alipay when true, WeChat Pay when false); on
     * failure the earlier text ("" before one). Valid until the next call or Release.
     * Blocks for one request cycle. Before a successful PlaceOrder nothing is sent
     * (BAD_CALL). Outcomes: wire, BAD_CALL. */
    virtual const char* GetPayQrCode(bool alipay) = 0;
    /* The numbers of the order the last successful PlaceOrder made ("" before one, or
     * when the answer lacked them): sn, which GetPayQrCode pays, and orderSn, which
     * QueryPaid asks about. Valid until the next successful PlaceOrder of this object
     * or Release. Do not block. */
    virtual const char* GetSn() = 0;
    virtual const char* GetOrderSn() = 0;
    /* True when the order (orderSn, or this object's own when empty) is paid. Blocks
     * for one request cycle. False with ORQ_OUTCOME_OK while it is not paid; false with
     * another outcome when the service could not be asked (outcomes: wire). Ask again
     * every few seconds while the member pays (each call is one request). */
    virtual bool QueryPaid(const char* orderSn) = 0;
};

/* Builds usage events; Commit only queues: the manager's worker thread sends them in
 * batches (a POST, may repeat: the service may count a batch twice). Neither operation
 * blocks; a batch's failure is the worker's and changes no host thread's outcome. A
 * batch the worker cannot build or send for want of memory is given up, counted in one
 * warning line ("[WARN] Gave up N events: out of memory"), and the worker goes on with
 * the next. */
class IEvtCommit : public IBase {
public:
    /* Sets a value on the current event; true when the key was new, false when it was
     * set already (the value is replaced) or when memory ran out (nothing changes).
     * Neither may be null (false, BAD_CALL). */
    virtual bool SetValue(const char* key, const char* value) = 0;
    /* Queues the current event and starts an empty one; true. False when memory ran
     * out: that event is then given up, and an empty one started all the same. The
     * queue holds at most 100000 events that are not yet sent: beyond that each commit
     * gives up the oldest one, and a warning line in the log counts what was given up.
     * After the manager has ended the event is given up (true, BAD_CALL). */
    virtual bool Commit(int reserved) = 0;
};

} /* namespace ORQM */

#endif /* ORQPORT_H */
