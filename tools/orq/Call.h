// A call into the module that may block, as orq makes it: the spinner while it waits
// and, when it fails, one line saying why as far as the module's log tells.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Cli.h"
#include "DevClient.h"
#include "Failure.h"
#include "Interrupt.h"
#include "ModuleLog.h"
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

    // The call failed: one line with what failed and, as far as the log tells, why.
    [[noreturn]] void Failed(const std::string& what, const std::string& on404 = std::string()) const {
        if (Interrupted()) Fail(InterruptedLine(), kExitInterrupted);
        const modulelog::Diagnosis d = modulelog::Since(state_->mark);
        if (!d.setupProblem.empty()) Fail(what + ": " + d.setupProblem + " (" + ServiceUrlValueShown() + ")");
        if (d.noToken) Fail(what + ": not signed in; " + kSignInHint, kExitNotSignedIn);
        // The service's own words, as the module logged them.
        const std::string words = d.serviceMessage.empty() ? std::string() : ": " + d.serviceMessage;
        if (d.serviceCode == 401) {
            Fail(what + ": the service refused the kept sign-in (code 401" + words + "); " + kSignInAgainHint,
                 kExitNotSignedIn);
        }
        if (d.serviceCode == 404) {
            const std::string fix = FixForNotFound();
            if (!fix.empty()) Fail(what + ": the service answered code 404" + words + "; " + fix);
            if (!on404.empty()) Fail(what + ": " + on404 + " (code 404" + words + ")");
        }
        if (d.serviceCode != 0) Fail(what + ": the service answered code " + std::to_string(d.serviceCode) + words);
        if (!d.answerProblem.empty()) Fail(what + ": " + d.answerProblem);
        // Fewer failed attempts than the cycle makes: an answer came in the end.
        if (d.failedAttempts >= modulelog::kModuleAttempts) {
            // A module that names no cause of its own gets orq's look at the service.
            std::string why = d.cycleCause;
            if (why.empty()) why = WithoutService(d.attemptCause);
            if (why.empty()) why = ProbeService();
            if (why.empty()) why = "it took the connection but gave no answer in time";
            const std::string fix = FixForUnreachable(why);
            Fail(what + ": no answer from " + ServiceShown() + " after " + std::to_string(d.failedAttempts) +
                 " attempts: " + why + (fix.empty() ? std::string() : "; " + fix));
        }
        Fail(what);
    }
    // Whether the log shows a failure of this call (for results that are only a flag).
    bool FailedByLog() const {
        const modulelog::Diagnosis d = modulelog::Since(state_->mark);
        return !d.setupProblem.empty() || d.noToken || d.serviceCode != 0 || !d.answerProblem.empty() ||
               d.failedAttempts >= modulelog::kModuleAttempts;
    }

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
    std::shared_ptr<State> state_;
    CProgress progress_;
};

}  // namespace orqhost
