// A call into the module that may block, as orq makes it: the spinner while it waits
// and, when it fails, one line saying why in the words of the module's outcome.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Cli.h"
#include "DevClient.h"
#include "Failure.h"
#include "Interrupt.h"
#include "ModuleLog.h"
#include "ORQPort.h"
#include "Outcome.h"
#include "Progress.h"

namespace orqhost {

constexpr const char* kSignInHint = "sign in with \"orq login sms --mobile M\" or \"orq login wechat\"";
constexpr const char* kSignInAgainHint = "sign in again with \"orq login sms --mobile M\" or \"orq login wechat\"";

// The module's cause of a failed exchange names the host and port, which the line
// around it names already.
inline std::string WithoutService(const std::string& cause) {
    const std::string lead = "Exchange with " + ServiceShown() + " failed: ";
    return cause.compare(0, lead.size(), lead) == 0 ? cause.substr(lead.size()) : cause;
}

// A call into the module that may block: a spinner with what it waits for while it
// runs (on a terminal), and the module's log of it when it fails.
class CCall {
public:
    explicit CCall(const std::string& label)
        : state_(std::make_shared<State>(modulelog::Mark())),
          progress_(label + " at " + ServiceShown(), [state = state_] { return state->Status(); }) {}
    CCall(const CCall&) = delete;
    CCall& operator=(const CCall&) = delete;

    // The call failed: one line with what failed and why, in the module's words of its
    // outcome (ORQGetLastOutcome), with the fix where orq knows one.
    [[noreturn]] void Failed(const std::string& what, const std::string& on404 = std::string()) const {
        if (Interrupted()) Fail(InterruptedLine(), kExitInterrupted);
        const ModuleOutcome stopped = watch_.StoppedAt();
        const ModuleOutcome o = stopped.kind != ORQ_OUTCOME_OK ? stopped : outcome::Last();
        switch (o.kind) {
            case ORQ_OUTCOME_NOT_SIGNED_IN:
                if (o.text.compare(0, 13, "Not signed in") == 0) {
                    Fail(what + ": not signed in; " + kSignInHint, kExitNotSignedIn);
                }
                Fail(what + ": the service refused the kept sign-in (" + CodeAndWords(o.text) + "); " +
                         kSignInAgainHint,
                     kExitNotSignedIn);
            case ORQ_OUTCOME_SERVICE_ERROR:
                if (ServiceCode(o.text) == 404) {
                    const std::string fix = FixForNotFound();
                    if (!fix.empty()) Fail(what + ": the service answered " + CodeAndWords(o.text) + "; " + fix);
                    if (!on404.empty()) Fail(what + ": " + on404 + " (" + CodeAndWords(o.text) + ")");
                }
                Fail(what + ": the service answered " + CodeAndWords(o.text));
            case ORQ_OUTCOME_BAD_ANSWER:
                Fail(what + ": " + AnswerProblem(o.text));
            case ORQ_OUTCOME_UNREACHABLE:
            case ORQ_OUTCOME_UNTRUSTED: {
                // A module that names no cause of its own gets orq's look at the service.
                std::string why = CycleCause(o.text);
                if (why.empty()) why = ProbeService();
                if (why.empty()) why = "it took the connection but gave no answer in time";
                std::string fix = FixForUnreachable(why);
                if (o.kind == ORQ_OUTCOME_UNREACHABLE && outcome::StopsEarly(o)) {
                    fix = FixForRefusedHere() + (fix.empty() ? std::string() : "; " + fix);
                }
                const int attempts = Attempts(o.text);
                Fail(what + ": no answer from " + ServiceShown() + " after " + std::to_string(attempts) +
                     (attempts == 1 ? " attempt: " : " attempts: ") + why + (fix.empty() ? std::string() : "; " + fix));
            }
            case ORQ_OUTCOME_BAD_CALL: {
                const std::string setting = "Invalid service URL setting: ";
                if (o.text.compare(0, setting.size(), setting) == 0) {
                    // The module's words name the variable already.
                    Fail(what + ": " + o.text.substr(setting.size()) + " (" + ServiceUrlValueShown() + ")");
                }
                Fail(what + ": " + o.text);
            }
            case ORQ_OUTCOME_CANCELLED:
            case ORQ_OUTCOME_TIMED_OUT:
                Fail(what + ": " + o.text);
            default:
                Fail(what);
        }
    }
    // Whether the module reports a failure of this call (for results that are only a flag).
    bool FailedByOutcome() const { return outcome::Last().kind != ORQ_OUTCOME_OK; }

private:
    // Shared with the spinner's thread, which asks for the status.
    struct State {
        explicit State(size_t at) : mark(at) {}
        ~State() {
            if (check.joinable()) check.join();
        }
        const size_t mark;
        std::mutex mutex;
        std::thread check;  // orq's own connection check, once, while the call waits
        bool checked = false;
        std::string connectionProblem;

        std::string Status() {
            const modulelog::Diagnosis d = modulelog::Since(mark);
            if (d.failedAttempts == 0) return "";
            std::string cause = WithoutService(d.attemptCause);
            if (cause.empty()) {
                std::lock_guard<std::mutex> lock(mutex);
                if (!checked) {
                    checked = true;
                    check = std::thread([this] {
                        std::string problem = ProbeConnection();
                        std::lock_guard<std::mutex> guard(mutex);
                        connectionProblem = problem;
                    });
                }
                cause = connectionProblem;
            }
            std::string text = "attempt " + std::to_string(d.failedAttempts) + " of " +
                               std::to_string(modulelog::kModuleAttempts) + " failed" +
                               (cause.empty() ? ", no answer" : ": " + cause);
            if (d.failedAttempts < modulelog::kModuleAttempts) text += "; trying again in 5 s";
            return text;
        }
    };
    // "code N: MESSAGE" of the module's "The service answered code N: MESSAGE".
    static std::string CodeAndWords(const std::string& text) {
        const size_t at = text.find("code ");
        return at == std::string::npos ? text : text.substr(at);
    }
    static int ServiceCode(const std::string& text) {
        const size_t at = text.find("code ");
        return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + 5);
    }
    // The cause after "failed after N attempts: " of the module's cycle text.
    static std::string CycleCause(const std::string& text) {
        for (const char* lead : {" attempts: ", " attempt: "}) {
            const size_t at = text.find(lead);
            if (at != std::string::npos) return WithoutService(text.substr(at + std::char_traits<char>::length(lead)));
        }
        return "";
    }
    static int Attempts(const std::string& text) {
        const size_t at = text.find(" failed after ");
        const int n = at == std::string::npos ? 0 : std::atoi(text.c_str() + at + 14);
        return n > 0 ? n : modulelog::kModuleAttempts;
    }
    // The module's words for an answer it could not read, as a person reads them.
    static std::string AnswerProblem(const std::string& text) {
        if (text.find("parse failed[") != std::string::npos) return "the service's answer is not JSON";
        if (text.find("Response not object") != std::string::npos) return "the service's answer is not a JSON object";
        if (text.find("Invalid response 0x") != std::string::npos) {
            return "the service's answer is not an envelope (it has no code)";
        }
        const size_t over = text.find("over the limit of");
        if (over != std::string::npos) {
            return "the service's answer is " + text.substr(over) + ", more than the module reads";
        }
        const std::string cause = CycleCause(text);
        return "the service's answer could not be read: " + (cause.empty() ? text : cause);
    }

    outcome::CWatch watch_;  // before the spinner: it watches the whole call
    std::shared_ptr<State> state_;
    CProgress progress_;
};

}  // namespace orqhost
