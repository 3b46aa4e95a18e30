/*
 * ORQPort: the host's interface to the member and shop service.
 *
 * Load the module, call ORQInit once with the application's name and use the returned
 * IORQManager for everything else. Every interface below is an abstract class of
 * virtual operations only; call them through the pointer you got, never construct or
 * delete them yourself: each object is destroyed by its own Release().
 *
 * Ownership: every interface pointer a slot returns is yours and must be released
 * exactly once with Release(), before you release the manager. Texts returned as
 * `const char*` belong to the object that returned them; each operation says how long
 * the text stays valid. Texts in and out are NUL-terminated UTF-8; a null text
 * argument counts as empty unless an operation says otherwise.
 *
 * Blocking: every operation that talks to the service runs on the calling thread and
 * blocks it for one request cycle: up to five attempts while no answer arrives, with a
 * 5-second pause after each one that failed. One attempt (connection, TLS handshake,
 * request and answer) ends within 30 s whatever the service or the network does, and
 * gives up a connection not made within 10 s. So a cycle takes about 25 s in all when
 * the service refuses connections, about 75 s when its address does not answer, and
 * never more than 2 min 55 s (5 x 30 s + 25 s), plus the time the system takes to look
 * up the service's name. A host stops calls sooner with ORQCancelCalls and
 * ORQSetCallTimeout, below.
 *
 * Repeats: an attempt that brings no answer (time-out, lost connection, empty body)
 * is sent again, and the service may have acted on it before the answer was lost. For
 * the operations that POST (each says "POST, may repeat") the service can therefore
 * receive the same request up to five times: a second order, a second SMS, a coupon
 * claimed again. An answer that arrives is never repeated, whatever it says.
 *
 * Log: the module writes warnings and errors to standard error (ORQ_LOG_LEVEL and
 * ORQ_LOG_FILE change that; on Windows it also writes to the debugger output). A host
 * takes every line into its own log with ORQSetLogHandler, below. A request cycle
 * that ends without an answer leaves one warning line with the service's host and
 * port and the last attempt's cause ("[WARN] Request to HOST:PORT failed after N
 * attempts: CAUSE"), and an answer with a code other than 200 (or 0) one warning line
 * with the code and the service's message ("[WARN] The service answered code N:
 * MESSAGE", at most 512 bytes of it, control characters escaped, secrets redacted).
 * A cycle cut short by ORQCancelCalls or the thread's ORQSetCallTimeout leaves instead
 * one information line: "[INFO] Request cancelled" or "[INFO] Request past the call
 * time limit of N ms".
 * Every line is one line: texts that come from outside (an answer's body or keys, the
 * service's texts, the host's texts and URLs) enter it with line feed, carriage return
 * and tab written as \n, \r, \t, a backslash as \\, other control characters and
 * bytes that are not UTF-8 as \xNN, and at most 512 bytes of each, followed by
 * "...(N bytes)" when it was longer; no line's text passes 8 KiB.
 *
 * Threads: ORQInit and IORQManager::Release come from one thread and never while other
 * calls into the module run. Release may come from a global object's destructor, and
 * a host may also end the process without it, even while calls into the module still
 * run on its other threads. Once the process has begun to end, the module may break
 * off the exchanges still running on other threads (they fail). The events still
 * waiting at exit are sent within Release's bound: by a Release from a global
 * destructor, and on Linux, when no Release has come by then, by the module's own
 * exit handler, which runs before the destructors of a host that loaded the module
 * at run time and before its exchanges close. A Release after that handler finds
 * them sent; events committed after it are given up (counted in the log). Any other
 * object is used by one thread at a time (a search agent together with the agents of
 * its pages counts as one object); the manager's operations may be called from
 * several threads at once, and different objects may be used on different threads at
 * once.
 *
 * Failures are reported only through results (null, false, a code, an empty or
 * unchanged text); nothing is thrown across this interface. When memory runs out, an
 * operation fails as it documents for any other failure.
 *
 * Answers: no answer of the service may cost the module more memory than a 32-bit
 * host can spare, so the module reads one only within these bounds: a head of at most
 * 64 KiB (65536 bytes, interim "100 Continue" answers included) with a status line of
 * at most 512 bytes and at most 100 header lines of at most 8192 bytes each (a line's
 * length counts its line end); a chunked body's chunk-size lines of at most 1024
 * bytes each; a body of at most 4 MiB (4194304 bytes) holding at most 1048576 values
 * in all (member names not counted); a "result" of at most 100000 values (each
 * object, list, text, number, true, false and null counts, the result itself
 * included); JSON nested at most 1000 levels deep (the answer's own level included).
 * A head or body past its bound is dropped while it arrives, before any of it is
 * parsed. An answer past a bound is unreadable, and so is one sent compressed
 * (the module asks for no compression): the operation fails as for an unreadable
 * answer (a login returns -1), the answer is not asked for again, and the log has one
 * error line saying why. Of one answer's unknown or unreadable members the log names
 * at most 10, in a line each, and one more line counts the rest.
 *
 * What an answer holds: ORQPortAnswers.md, installed beside this header, lists for
 * every slot the paths a data agent reads (names, kinds, an example value), when the
 * slot returns null and whether it blocks, what `ct`, `reserved` and the coupon
 * statuses mean and which members of a usage event the module fills itself.
 *
 * Versions: ORQPortVersion.h, installed beside this header and included by it, gives
 * ORQPORT_VERSION_MAJOR, _MINOR, _PATCH, ORQPORT_VERSION_STRING and the ordered number
 * ORQPORT_VERSION. The CMake package, the pkg-config file, the Windows version resource
 * and the SONAME on Linux (libORQPort.so.<major>) carry the same version.
 *
 * This header (with ORQPortVersion.h) stands alone and compiles as C++11 or later.
 *
 * Compilers: the interfaces and the functions below hold for any compiler of the
 * platform's C++ ABI (on Windows: Microsoft's compiler and clang-cl as well as
 * mingw-w64's GCC). The Windows DLL also exports the classes of the JSON library it is
 * built with, under GCC's names for them: they serve only hosts built with the same GNU
 * toolchain (mingw-w64 GCC, i686, posix threads) against the same library version; a
 * host built with Microsoft's compiler cannot link or call them.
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

/* Root of every interface. */
class IBase {
public:
    /* Slot 0: destroys the object; do not use the pointer afterwards. */
    virtual void Release() = 0;
};

/* Reads one answer of the service by path, e.g. "result/accessToken" or
 * "result/[0]/hashKeyB" (names compared ignoring ASCII case; "[i]" is element i of a
 * list). A missing path or a value of another kind gives the default shown. */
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

/* Walks a paged list. Release page agents before the search agent. */
class ISearchAgent : public IBase {
public:
    /* Sets the number of the last page read; the next NextPage asks for page + 1. */
    virtual void SetPage(int page) = 0;
    virtual void SetPageSize(int size) = 0;
    virtual int GetPage() = 0;
    virtual int GetPageSize() = 0;
    /* Fetches the next page (blocks for one request cycle). The agent returned reads
     * this search agent's current page: after the next NextPage it reads what that
     * call left. Null on failure; GetPage is then unchanged. */
    virtual IDataAgent* NextPage() = 0;
};

/* A sign-in. Login results: 0 signed in; 1 not yet (scan not confirmed, or a token text
 * lacking a token); -1 unreadable answer or token text, or the login could not be
 * completed (memory ran out); -2 the service could not be reached; -3 cancelled or past
 * the call time limit (ORQCancelCalls, ORQSetCallTimeout); any other value is the
 * service's error code. */
class ILoginBusiness : public IBase {
public:
    /* Blocks for one request cycle (no request for a token-text login). longVariant
     * chooses the long scan poll of a WeChat login and is ignored otherwise. */
    virtual int Login(bool longVariant) = 0;
    /* Texts of this object's last successful login; valid until the next successful
     * Login of this object or Release. */
    virtual const char* GetAccessToken() = 0;
    virtual const char* GetRefreshToken() = 0;
    /* The token text to keep for a later silent login (CreateAutoLogin); valid as the
     * two above. It is the member's secret: store it where only the member can read it. */
    virtual const char* GetLoginToken() = 0;
};

class IWeChatLogin : public ILoginBusiness {
public:
    /* The QR-code text to show; fetched once, "" when the fetch failed (the next call
     * tries again). Valid until Release. Poll Login() until it returns 0. */
    virtual const char* GetQrCode() = 0;
};

/* Login() of an SMS login is a POST, may repeat: the code is sent again. */
class ISmsLogin : public ILoginBusiness {
public:
    /* Fetches a new verification challenge; valid until the next call or Release. */
    virtual const char* GetVerifyCode() = 0;
    /* Asks the service to send the SMS code; true when it accepted. Blocks. POST, may
     * repeat: the member may receive more than one SMS. */
    virtual bool SendSms(const char* verifyCode) = 0;
    /* Stores the code the member received, for Login. True; false only when memory
     * ran out (the earlier code stays). */
    virtual bool SetSmsCode(const char* smsCode) = 0;
};

/* One purchase: PlaceOrder, then GetPayQrCode, then QueryPaid as often as needed. */
class IOrder : public IBase {
public:
    /* Creates the order (couponId and channel may be empty); true when the service
     * made it. Blocks. POST, may repeat: the service may make more than one order, of
     * which this object keeps the last answer's numbers. */
    virtual bool PlaceOrder(const char* couponId, const char* channel) = 0;
    /* Fetches the payment QR-code text (Alipay when true, WeChat Pay when false); on
     * failure the earlier text. Valid until the next call or Release. Blocks. */
    virtual const char* GetPayQrCode(bool alipay) = 0;
    /* The numbers of the order the last successful PlaceOrder made ("" before one, or
     * when the answer lacked them): sn, which GetPayQrCode pays, and orderSn, which
     * QueryPaid asks about. Valid until the next successful PlaceOrder of this object
     * or Release. */
    virtual const char* GetSn() = 0;
    virtual const char* GetOrderSn() = 0;
    /* True when the order (orderSn, or this object's own when empty) is paid. Blocks. */
    virtual bool QueryPaid(const char* orderSn) = 0;
};

/* Builds usage events; Commit only queues: the manager's worker thread sends them in
 * batches (a POST, may repeat: the service may count a batch twice). A batch the worker
 * cannot build or send for want of memory is given up, counted in one warning line
 * ("[WARN] Gave up N events: out of memory"), and the worker goes on with the next. */
class IEvtCommit : public IBase {
public:
    /* Sets a value on the current event; true when the key was new, false when it was
     * set already (the value is replaced) or when memory ran out (nothing changes).
     * Neither may be null. */
    virtual bool SetValue(const char* key, const char* value) = 0;
    /* Queues the current event and starts an empty one; true. False when memory ran
     * out: that event is then given up, and an empty one started all the same. The
     * queue holds at most 100000 events that are not yet sent: beyond that each commit
     * gives up the oldest one, and a warning line in the log counts what was given up. */
    virtual bool Commit(int reserved) = 0;
};

/* The root interface. Release destroys it for every holder; release every object you
 * got from it first. Release first sends the events still waiting, in batches of
 * eleven, while the service answers: it stops at the first batch that gets no answer
 * within a whole request cycle, and starts no batch later than 30 s after it was
 * called. So it returns within 30 s plus one request cycle, and within about one
 * request cycle when the service cannot be reached. Events it does not send are given
 * up and counted in one warning line in the log. ORQInit with another name ends the
 * old manager the same way. */
class IORQManager : public IBase {
public:
    virtual IWeChatLogin* CreateWeChatLogin() = 0;                         /* slot 1 */
    virtual ISmsLogin* CreateSmsLogin(const char* mobile) = 0;             /* slot 2 */
    virtual IOrder* CreateOrder(const char* skuId) = 0;                    /* slot 3 */
    /* The product information read at start-up; valid until the manager ends. */
    virtual IDataAgent* GetProductInfo() = 0;                              /* slot 4 */
    /* Owns its answer; null on failure. Blocks. */
    virtual IDataAgent* QueryProductInfoV2(const char* ct) = 0;            /* slot 5 */
    /* The answer of the latest login at the time of the call; null before any login.
     * The agent keeps that answer readable until you release it, also after a later
     * login (on any thread) has replaced it. */
    virtual IDataAgent* GetLoginInfo() = 0;                                /* slot 6 */
    /* Claims comma-separated coupon ids; null on failure. Blocks. POST, may repeat. */
    virtual IDataAgent* ReceiveCoupons(const char* couponIds) = 0;         /* slot 7 */
    virtual ISearchAgent* QueryCoupons(const char* memberCouponStatus) = 0; /* slot 8 */
    /* Every order of the member when orderSn is empty: the module then logs one soft
     * assertion line ("assertion failed at ...: !orderSn.empty()") and the call goes
     * on; a host listing all orders may ignore that line. */
    virtual ISearchAgent* QueryOrders(const char* orderSn) = 0;            /* slot 9 */
    virtual IEvtCommit* CreateEvtCommit() = 0;                             /* slot 10 */
    /* A silent login from a token text kept by the host; no request is made. */
    virtual ILoginBusiness* CreateAutoLogin(const char* loginToken) = 0;   /* slot 11 */
    /* The member's profile; null on failure. Blocks. */
    virtual IDataAgent* QueryMemberInfo(int reserved) = 0;                 /* slot 12 */
    /* Stores count pairs (pairs with an empty or null key are left out). False, and
     * nothing is sent, when count is above 0 and either array is null. Blocks. POST,
     * may repeat (storing the same pairs again). */
    virtual bool StoreHashKeys(const char** hashKeysA, const char** hashKeysB, int count) = 0; /* slot 13 */
    /* Key B for key A; when the lookup fails, the calling thread's last successful
     * answer ("" before one). Each calling thread has its own text, owned by the
     * manager: valid until the same thread's next QueryHashKey or the manager ends,
     * and never changed by other threads' calls. The manager keeps one such text per
     * thread that has called this, until it ends. Blocks. */
    virtual const char* QueryHashKey(const char* hashKeyA) = 0;           /* slot 14 */
};

} /* namespace ORQM */

/* Levels of the lines a log handler receives. */
#define ORQ_LOG_INFO 2
#define ORQ_LOG_WARN 3
#define ORQ_LOG_ERROR 4

/* The host's receiver of the module's log lines (see ORQSetLogHandler). level is
 * ORQ_LOG_INFO, ORQ_LOG_WARN or ORQ_LOG_ERROR; line is "<source file>:<line> <text>",
 * without a line feed, valid only during the call; context is what the host passed. */
typedef void(ORQ_CALL* ORQLogHandler)(void* context, int level, const char* line);

extern "C" {
/* Builds the manager, or returns the live one when appName is null or equal to its
 * name ignoring case (another name rebuilds it; pointers into the old one become
 * invalid). Blocks for one request cycle. Null when start-up fails; no manager then
 * remains (also not the old one), and the next ORQInit builds anew. */
ORQ_EXPORT ORQM::IORQManager* ORQ_CALL ORQInit(const char* appName);
/* "ORQPort <build date> <build time> x86"; valid while the module is loaded. */
ORQ_EXPORT const char* ORQ_CALL ORQGetVersion();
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
 * Calls back: the handler may call ORQSetLogHandler and any operation the thread rules
 * above allow at that point (never ORQInit or IORQManager::Release, which must not run
 * during other calls). A line the module logs on a thread while that thread is inside
 * the handler goes to the default sink, never to a handler, so a handler is never
 * entered again from within itself. */
ORQ_EXPORT void ORQ_CALL ORQSetLogHandler(ORQLogHandler handler, void* context);
/* Cuts short every operation that is, at the moment of the call, inside a request cycle
 * (an exchange with the service or a pause between attempts), on any host thread: each
 * returns its documented failure value within 200 ms (null, false, the unchanged or
 * earlier text, for a login -3), ORQInit null; one inside the system's look-up of the
 * service's name (or, on Windows, of the proxy settings) returns once that look-up has
 * ended, without sending anything. Operations that start after it returns
 * run as usual; while none runs it changes nothing. The manager's worker thread is not
 * affected: it goes on sending the usage events, and Release stays bounded as above.
 * The log has one information line for each operation cut short.
 *
 * What a cut-short operation had sent stays sent: no further request goes out, but the
 * service may already have received, and acted on, the request in flight. After a cut
 * POST the order may exist (ask with QueryOrders or QueryPaid), the SMS may have been
 * sent, the coupons claimed, the keys stored; a cut WeChat poll leaves the scan as it
 * was (poll again).
 *
 * Threads: either export may be called from any thread at any time, also while other
 * calls into the module run, and from a log handler; neither on the thread that is
 * running ORQInit or IORQManager::Release (from a log handler called there).
 *
 * A GUI host keeps the calls off its UI thread, gives the threads that make them a
 * limit, and lets the member stop a wait:
 *
 *     worker thread:   ORQSetCallTimeout(5000);             // an answer in 5 s, or none
 *                      int result = login->Login(true);     // -3: cancelled or too late
 *     Cancel button:   ORQCancelCalls();                    // returns at once
 */
ORQ_EXPORT void ORQ_CALL ORQCancelCalls();
/* From now on, each operation the calling thread calls ends its request cycle, attempts
 * and pauses included, within `milliseconds` of real time (plus 200 ms and the time
 * the system takes to look up the service's name), with the same failure value as a
 * cancel. 0 (or less) restores the module's own bounds. Other threads keep their own
 * limit; a thread starts without one. On a thread of the module (a log handler called
 * by the manager's worker) it changes nothing: the worker's batches keep the module's
 * own bounds. */
ORQ_EXPORT void ORQ_CALL ORQSetCallTimeout(int milliseconds);
/* The device key: "" or 32 lower-case hex digits; the same pointer on every call,
 * from any thread, with or without ORQInit; valid while the module is loaded. On
 * Windows this is ordinal 32, without a name: a host linked through the import library
 * (ORQPort.lib, or libORQPort.dll.a for GNU toolchains) calls it by this declaration,
 * which the import library binds to ordinal 32; a host that loads the module at run
 * time finds it with GetProcAddress(module, MAKEINTRESOURCEA(32)), never by name. */
ORQ_EXPORT const char* ORQ_CALL ORQGetDeviceKey();
}

/* Types of the exports, for hosts that find them at run time. */
typedef ORQM::IORQManager*(ORQ_CALL* ORQInitFn)(const char* appName);
typedef const char*(ORQ_CALL* ORQGetVersionFn)();
typedef const char*(ORQ_CALL* ORQGetDeviceKeyFn)();
typedef void(ORQ_CALL* ORQSetLogHandlerFn)(ORQLogHandler handler, void* context);
typedef void(ORQ_CALL* ORQCancelCallsFn)();
typedef void(ORQ_CALL* ORQSetCallTimeoutFn)(int milliseconds);

#endif /* ORQPORT_H */
