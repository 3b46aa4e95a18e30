// Steps several commands of orq share: a QR code on the terminal and in a file, the
// tokens on request, a wait that asks again, the SMS code at a prompt, one page of a
// list, a key=value word.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Cli.h"
#include "Failure.h"
#include "Host.h"
#include "Interrupt.h"
#include "ORQPort.h"
#include "Output.h"
#include "Progress.h"

namespace orqhost {

using ORQM::ISearchAgent;

constexpr auto kPollPause = std::chrono::seconds(1);

void ShowQr(const Invocation& inv, COutput& out, const std::string& text, const std::string& caption);
void ShowTokens(const Invocation& inv, COutput& out, ORQM::ILoginBusiness& login);

// Waits for `done` to become true, calling it about once a second, up to `seconds`:
// each call is held to the time left (a request of the module's full cycle, or a long
// poll, would outlast it). 0 seconds asks once, with the module's own bounds. Ctrl-C
// ends the wait with the interrupted line.
template <typename Step>
bool Poll(CHost& host, const std::string& label, int seconds, Step done) {
    CProgress progress(label);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    struct Unlimit {
        CHost& host;
        ~Unlimit() { host.LimitCalls(0); }
    } unlimit{host};
    for (int attempt = 1;; ++attempt) {
        progress.SetDetail("asked " + std::to_string(attempt) + (attempt == 1 ? " time" : " times"));
        if (seconds > 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            host.LimitCalls(static_cast<int>(std::max<long long>(1, left.count())));
        }
        const bool finished = done();
        if (Interrupted()) Fail(InterruptedLine(), kExitInterrupted);
        if (finished) return true;
        if (std::chrono::steady_clock::now() + kPollPause > deadline) return false;
        if (!WaitUnlessInterrupted(kPollPause)) Fail(InterruptedLine(), kExitInterrupted);
    }
}

std::string ReadCodeAtPrompt();

// One page of a list: the columns to show of each element of "result/records".
struct Column {
    const char* path;  // below result/records/[i]
    enum Kind { kText, kMoney } kind;
};

void ShowPage(ISearchAgent& search, const Invocation& inv, COutput& out, const char* listName,
              const std::vector<Column>& columns);

std::pair<std::string, std::string> SplitPair(const std::string& word);

}  // namespace orqhost
