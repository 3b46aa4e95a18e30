// A host built the way a real one is: its own copy of the interface declarations, no
// module header, no link against the module. It finds the exports by name at run time
// and calls every slot of the root interface, so a slot moved, inserted or given another
// argument width in the module shows up here as a wrong answer or a wrong request.
//
// Usage: abi_host <path of the module>. Exit 0 when every check held, 1 when one failed
// (each failure is printed), 2 when the module or an export could not be found.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

namespace host {

// The slot tables, written out again on purpose: pure virtuals only, in slot order,
// no virtual destructor (a destructor would take slots of its own).
class IBase {
public:
    // Slot 0 of every table below, since each interface derives from IBase directly or through
    // ILoginBusiness. The host gives an object back through this call and never deletes it.
    virtual void Release() = 0;
};

// Paths are names joined by "/", with a zero-based "[n]" for an array element. The getters differ
// in return type, so a shifted slot reads its result at the wrong width or from the wrong
// register.
class IDataAgent : public IBase {
public:
    virtual int GetCount(const char* path) = 0;
    virtual const char* GetString(const char* path) = 0;
    virtual int GetInt(const char* path) = 0;
    virtual long long GetInt64(const char* path) = 0;
    virtual double GetDouble(const char* path) = 0;
    virtual bool GetBool(const char* path) = 0;
};

// The page is the last one fetched, not the next: NextPage moves it on by one and asks for that
// page.
class ISearchAgent : public IBase {
public:
    virtual void SetPage(int page) = 0;
    virtual void SetPageSize(int size) = 0;
    virtual int GetPage() = 0;
    virtual int GetPageSize() = 0;
    virtual IDataAgent* NextPage() = 0;
};

// Takes slots 1 to 4. The two interfaces derived from it go on at slot 5, so a method added here
// would shift theirs too.
class ILoginBusiness : public IBase {
public:
    virtual int Login(bool longVariant) = 0;
    virtual const char* GetAccessToken() = 0;
    virtual const char* GetRefreshToken() = 0;
    virtual const char* GetLoginToken() = 0;
};

class IWeChatLogin : public ILoginBusiness {
public:
    virtual const char* GetQrCode() = 0;
};

class ISmsLogin : public ILoginBusiness {
public:
    virtual const char* GetVerifyCode() = 0;
    virtual bool SendSms(const char* verifyCode) = 0;
    virtual bool SetSmsCode(const char* smsCode) = 0;
};

class IOrder : public IBase {
public:
    virtual bool PlaceOrder(const char* couponId, const char* channel) = 0;
    virtual const char* GetPayQrCode(bool alipay) = 0;
    virtual const char* GetSn() = 0;
    virtual const char* GetOrderSn() = 0;
    virtual bool QueryPaid(const char* orderSn) = 0;
};

class IEvtCommit : public IBase {
public:
    virtual bool SetValue(const char* key, const char* value) = 0;
    virtual bool Commit(int reserved) = 0;
};

// The root interface, slots 1 to 14 after Release. The order of these lines is what is being
// tested: change it only together with a deliberate change of the module's interface.
class IORQManager : public IBase {
public:
    virtual IWeChatLogin* CreateWeChatLogin() = 0;
    virtual ISmsLogin* CreateSmsLogin(const char* mobile) = 0;
    virtual IOrder* CreateOrder(const char* skuId) = 0;
    virtual IDataAgent* GetProductInfo() = 0;
    virtual IDataAgent* QueryProductInfoV2(const char* ct) = 0;
    virtual IDataAgent* GetLoginInfo() = 0;
    virtual IDataAgent* ReceiveCoupons(const char* couponIds) = 0;
    virtual ISearchAgent* QueryCoupons(const char* memberCouponStatus) = 0;
    virtual ISearchAgent* QueryOrders(const char* orderSn) = 0;
    virtual IEvtCommit* CreateEvtCommit() = 0;
    virtual ILoginBusiness* CreateAutoLogin(const char* loginToken) = 0;
    virtual IDataAgent* QueryMemberInfo(int reserved) = 0;
    virtual bool StoreHashKeys(const char** hashKeysA, const char** hashKeysB, int count) = 0;
    virtual const char* QueryHashKey(const char* hashKeyA) = 0;
};

typedef IORQManager* (*InitFn)(const char* appName);
typedef const char* (*TextFn)();
typedef void (*LogHandler)(void* context, int level, const char* line);
typedef void (*SetLogHandlerFn)(LogHandler handler, void* context);
typedef void (*CancelCallsFn)();
typedef void (*SetCallTimeoutFn)(int milliseconds);
typedef int (*LastOutcomeFn)(char* text, int size);
const int kOutcomeOk = 0;
const int kOutcomeBadCall = 8;

// What the host's handler saw of ORQInit: the start-up line, at information level.
// Only the thread in ORQInit writes it; the worker's lines are read and let go.
struct StartSeen {
    // 0 means that no start-up line was seen.
    int startLevel = 0;
};

// The context is the StartSeen given to ORQSetLogHandler. Both parts of the text must be in the
// line before its level is kept, so other lines leave the value alone.
void OnLogLine(void* context, int level, const char* line) {
    StartSeen* seen = static_cast<StartSeen*>(context);
    if (line && std::strstr(line, "[INFO] ORQ ORQPort ") && std::strstr(line, " startup")) seen->startLevel = level;
}

int g_failures = 0;

// Counts a failure and goes on, so one run reports more than the first. It does not protect what
// follows: callers test a pointer again before they use it.
void Check(bool ok, const char* what) {
    if (ok) return;
    ++g_failures;
    std::printf("FAILED: %s\n", what);
}

// A null text counts as different, so a getter that returns null fails its check instead of
// crashing the host.
bool Same(const char* text, const char* expected) { return text && std::strcmp(text, expected) == 0; }

// "ORQPort Mmm dd yyyy hh:mm:ss x86", the day padded with a blank. In the pattern '9'
// stands for a digit, '_' for a digit or a blank and 'M' for a letter of the month.
bool IsVersionText(const char* v) {
    static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    static const char kPattern[] = "ORQPort MMM _9 9999 99:99:99 x86";
    // The length is compared first, which keeps every index below, and the month at offset 8,
    // inside the text. sizeof counts the terminating zero, hence the - 1.
    if (!v || std::strlen(v) != sizeof kPattern - 1) return false;
    for (size_t i = 0; i < sizeof kPattern - 1; ++i) {
        const bool digit = v[i] >= '0' && v[i] <= '9';
        const char p = kPattern[i];
        if (p == 'M') continue;
        // '9' takes a digit, '_' a digit or a blank, and other pattern characters must match
        // exactly. Both " 3" and "03" pass as a day.
        if (p == '9' ? !digit : p == '_' ? !(digit || v[i] == ' ') : v[i] != p) return false;
    }
    // The month letters were skipped above and are compared here as a whole. For m = 2 the offset
    // is 6, which is "Mar".
    for (int m = 0; m < 12; ++m)
        if (std::strncmp(v + 8, kMonths + 3 * m, 3) == 0) return true;
    return false;
}

// Gives null for a name the module does not export, which lets Run look up all four before it
// reports the missing ones.
template <typename Fn>
Fn Find(void* module, const char* name) {
    void* symbol = dlsym(module, name);
    Fn fn = nullptr;
    // Object-to-function pointer conversion through memcpy: dlsym's documented use,
    // without the conditionally supported cast.
    if (symbol) std::memcpy(&fn, &symbol, sizeof fn);
    return fn;
}

// Expects the page that Abi_test serves for getCoupons, so it cannot be used on another answer.
void ReadDataAgentSlots(IDataAgent* page) {
    Check(page->GetCount("result/records") == 2, "GetCount(result/records) == 2");
    Check(Same(page->GetString("result/records/[1]/id"), "c2"), "GetString(result/records/[1]/id) == c2");
    Check(page->GetInt("result/total") == 3, "GetInt(result/total) == 3");
    // Needs more than 32 bits: cut to 32 it would read 705032704.
    Check(page->GetInt64("result/big") == 5000000000LL, "GetInt64(result/big) == 5000000000");
    // 1.5 has an exact binary form, so comparing with == is sound.
    Check(page->GetDouble("result/ratio") == 1.5, "GetDouble(result/ratio) == 1.5");
    Check(page->GetBool("result/more"), "GetBool(result/more)");
    // The total is 3, and a number that is not zero must still not pass for true.
    Check(!page->GetBool("result/total"), "GetBool of a number is false");
}

// Must run before UseQueries: the access token from the automatic login is what Abi_test expects
// in the header of the coupon, order and member requests.
void UseLogins(IORQManager* manager) {
    // base64 of {"accessToken":"abiAccess","refreshToken":"abiRefresh"}
    const char* token = "eyJhY2Nlc3NUb2tlbiI6ImFiaUFjY2VzcyIsInJlZnJlc2hUb2tlbiI6ImFiaVJlZnJlc2gifQ==";
    ILoginBusiness* autoLogin = manager->CreateAutoLogin(token);
    Check(autoLogin != nullptr, "CreateAutoLogin returns an object");
    if (autoLogin) {
        // The tokens checked next are those inside the decoded text. Abi_test expects no request
        // for this login.
        Check(autoLogin->Login(false) == 0, "auto Login(false) == 0");
        Check(Same(autoLogin->GetAccessToken(), "abiAccess"), "GetAccessToken == abiAccess");
        Check(Same(autoLogin->GetRefreshToken(), "abiRefresh"), "GetRefreshToken == abiRefresh");
        Check(Same(autoLogin->GetLoginToken(), token), "GetLoginToken == the token text");
        autoLogin->Release();
    }
    // The login object is already released, so this also shows that the manager keeps the login by
    // itself.
    IDataAgent* login = manager->GetLoginInfo();
    Check(login != nullptr, "GetLoginInfo after login");
    if (login) {
        Check(Same(login->GetString("result/accessToken"), "abiAccess"), "GetLoginInfo result/accessToken == abiAccess");
        login->Release();
    }

    IWeChatLogin* wechat = manager->CreateWeChatLogin();
    Check(wechat != nullptr, "CreateWeChatLogin returns an object");
    if (wechat) {
        Check(Same(wechat->GetQrCode(), "abi-qr"), "GetQrCode == abi-qr");
        wechat->Release();
    }
    ISmsLogin* sms = manager->CreateSmsLogin("13800000000");
    Check(sms != nullptr, "CreateSmsLogin returns an object");
    if (sms) {
        // Only stores the code. Abi_test compares the number of requests, so sending a message or
        // logging in here would make it fail.
        Check(sms->SetSmsCode("1234"), "SetSmsCode is true");
        sms->Release();
    }
}

void UseQueries(IORQManager* manager) {
    IOrder* order = manager->CreateOrder("sku-abi");
    Check(order != nullptr, "CreateOrder returns an object");
    if (order) {
        // Nothing is ordered yet, so both texts must be empty but not null, as Same rejects null.
        Check(Same(order->GetSn(), "") && Same(order->GetOrderSn(), ""), "fresh order has empty sn texts");
        order->Release();
    }

    IDataAgent* v2 = manager->QueryProductInfoV2("1");
    Check(v2 != nullptr, "QueryProductInfoV2 returns an agent");
    if (v2) {
        Check(Same(v2->GetString("result/name"), "abi-v2"), "QueryProductInfoV2 result/name == abi-v2");
        v2->Release();
    }

    ISearchAgent* coupons = manager->QueryCoupons("1");
    Check(coupons != nullptr, "QueryCoupons returns an agent");
    if (coupons) {
        Check(coupons->GetPageSize() == 20, "coupon GetPageSize() == 20");
        Check(coupons->GetPage() == 0, "coupon GetPage() == 0");
        // 3 and 5 differ from each other and from the defaults, so swapped setters or getters are
        // noticed.
        coupons->SetPage(3);
        coupons->SetPageSize(5);
        Check(coupons->GetPage() == 3 && coupons->GetPageSize() == 5, "SetPage(3)/SetPageSize(5) read back");
        // Asks for pageNumber=4 and pageSize=5, one page after the 3 set above.
        IDataAgent* page = coupons->NextPage();
        Check(page != nullptr, "coupon NextPage returns an agent");
        if (page) {
            ReadDataAgentSlots(page);
            page->Release();
        }
        Check(coupons->GetPage() == 4, "GetPage() == 4 after NextPage");
        coupons->Release();
    }
    // Page and size stay at their defaults, so NextPage asks for pageNumber=1 and pageSize=20.
    ISearchAgent* orders = manager->QueryOrders("sn-abi");
    Check(orders != nullptr, "QueryOrders returns an agent");
    if (orders) {
        Check(orders->GetPageSize() == 20, "order GetPageSize() == 20");
        IDataAgent* page = orders->NextPage();
        Check(page != nullptr, "order NextPage returns an agent");
        if (page) page->Release();
        orders->Release();
    }

    IDataAgent* member = manager->QueryMemberInfo(0);
    Check(member != nullptr, "QueryMemberInfo returns an agent");
    if (member) {
        Check(Same(member->GetString("result/nickName"), "abi-member"), "member result/nickName == abi-member");
        member->Release();
    }
    // The comma-separated ids must reach the service as a list of two. The 2 read below comes from
    // the served answer, and Abi_test checks the list in the request body.
    IDataAgent* claimed = manager->ReceiveCoupons("c1,c2");
    Check(claimed != nullptr, "ReceiveCoupons returns an agent");
    if (claimed) {
        Check(claimed->GetInt("result/received") == 2, "ReceiveCoupons result/received == 2");
        claimed->Release();
    }
    // Three pairs offered, two counted: a misread count would send the third.
    const char* keysA[] = {"a1", "a2", "a3"};
    const char* keysB[] = {"b1", "b2", "b3"};
    // The arrays are paired by index: a1 with b1, a2 with b2. Different letters reveal arrays
    // passed in the wrong order.
    Check(manager->StoreHashKeys(keysA, keysB, 2), "StoreHashKeys is true");
}

int Run(const char* path) {
    void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        std::printf("cannot load %s: %s\n", path, dlerror());
        return 2;
    }
    InitFn init = Find<InitFn>(module, "ORQInit");
    TextFn version = Find<TextFn>(module, "ORQGetVersion");
    TextFn deviceKey = Find<TextFn>(module, "ORQGetDeviceKey");
    SetLogHandlerFn setLogHandler = Find<SetLogHandlerFn>(module, "ORQSetLogHandler");
    CancelCallsFn cancelCalls = Find<CancelCallsFn>(module, "ORQCancelCalls");
    SetCallTimeoutFn setCallTimeout = Find<SetCallTimeoutFn>(module, "ORQSetCallTimeout");
    LastOutcomeFn lastOutcome = Find<LastOutcomeFn>(module, "ORQGetLastOutcome");
    if (!init || !version || !deviceKey || !setLogHandler || !cancelCalls || !setCallTimeout || !lastOutcome) {
        std::printf("missing export:%s%s%s%s%s%s\n", init ? "" : " ORQInit", version ? "" : " ORQGetVersion",
                    deviceKey ? "" : " ORQGetDeviceKey", setLogHandler ? "" : " ORQSetLogHandler",
                    cancelCalls ? "" : " ORQCancelCalls", setCallTimeout ? "" : " ORQSetCallTimeout");
        if (!lastOutcome) std::printf("missing export: ORQGetLastOutcome\n");
        return 2;
    }
    // While no call runs a cancel changes nothing, and a generous limit cuts nothing:
    // every slot below must still reach its endpoint.
    cancelCalls();
    setCallTimeout(60000);

    const char* versionText = version();
    Check(IsVersionText(versionText), "ORQGetVersion has the form ORQPort Mmm dd yyyy hh:mm:ss x86");
    if (!IsVersionText(versionText)) std::printf("  version text: [%s]\n", versionText ? versionText : "(null)");
    const char* key = deviceKey();
    Check(key != nullptr && key == deviceKey(), "ORQGetDeviceKey gives the same pointer twice");
    if (key) {
        bool hex = true;
        for (const char* c = key; *c; ++c) hex = hex && ((*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'f'));
        Check(hex && (std::strlen(key) == 0 || std::strlen(key) == 32), "device key is empty or 32 lower-case hex digits");
    }

    StartSeen seen;
    setLogHandler(&OnLogLine, &seen);
    IORQManager* manager = init("abi");
    setLogHandler(nullptr, nullptr);
    if (!manager) {
        std::printf("FAILED: ORQInit(abi) returned null\n");
        return 1;
    }
    Check(seen.startLevel == 2, "the log handler got the start-up line at information level");
    IDataAgent* product = manager->GetProductInfo();
    Check(product != nullptr, "GetProductInfo returns an agent");
    if (product) {
        Check(Same(product->GetString("result/appId"), "5"), "GetProductInfo result/appId == 5");
        product->Release();
    }
    Check(Same(manager->QueryHashKey("k A"), "kb-abi"), "QueryHashKey(k A) == kb-abi");

    IEvtCommit* events = manager->CreateEvtCommit();
    Check(events != nullptr, "CreateEvtCommit returns an object");
    if (events) {
        Check(events->SetValue("abiKey", "abiValue"), "SetValue of a new key is true");
        Check(!events->SetValue("abiKey", "abiValue"), "SetValue of the same key again is false");
        Check(events->Commit(0), "Commit is true");
        events->Release();
    }

    UseLogins(manager);
    UseQueries(manager);

    // Read back through the export the host found by name: a refusal and its cause,
    // then a success that clears it.
    char cause[64];
    Check(manager->ReceiveCoupons("") == nullptr, "ReceiveCoupons(\"\") is refused");
    Check(lastOutcome(cause, sizeof cause) == kOutcomeBadCall, "ORQGetLastOutcome gives BAD_CALL");
    Check(std::strncmp(cause, "Invalid cuponsId", 16) == 0, "the outcome names the refused argument");
    IDataAgent* again = manager->GetProductInfo();  // no request: the test counts them
    Check(lastOutcome(cause, sizeof cause) == kOutcomeOk && cause[0] == '\0', "a success after it gives 0");
    Check(again != nullptr, "GetProductInfo again");
    if (again) again->Release();

    // Sends the committed event before it returns: the driver finds it on the server.
    manager->Release();
    return g_failures == 0 ? 0 : 1;
}

}  // namespace host

int main(int argc, char** argv) {
    // Wrong usage shares exit code 2 with a module that cannot be loaded.
    if (argc != 2) {
        std::printf("usage: %s <module path>\n", argv[0]);
        return 2;
    }
    const int rc = host::Run(argv[1]);
    // Codes 1 and 2 print the same closing line, so a caller has to tell them apart by the exit
    // code.
    std::printf("%s\n", rc == 0 ? "all checks held" : "some checks failed");
    return rc;
}
