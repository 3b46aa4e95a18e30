// Steps several commands of orq share: a QR code on the terminal and in a file, the
// tokens on request, a wait that asks again, the SMS code at a prompt, one page of a
// list, a key=value word.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Cli.h"
#include "ORQPort.h"
#include "Output.h"
#include "Progress.h"

namespace orqhost {

using ORQM::ISearchAgent;

constexpr auto kPollPause = std::chrono::seconds(1);

void ShowQr(const Invocation& inv, COutput& out, const std::string& text, const std::string& caption);
void ShowTokens(const Invocation& inv, COutput& out, ORQM::ILoginBusiness& login);

// Waits for `done` to become true, calling it about once a second, up to `seconds`.
template <typename Step>
bool Poll(const std::string& label, int seconds, Step done) {
    CProgress progress(label);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (int attempt = 1;; ++attempt) {
        progress.SetDetail("asked " + std::to_string(attempt) + (attempt == 1 ? " time" : " times"));
        if (done()) return true;
        if (std::chrono::steady_clock::now() + kPollPause > deadline) return false;
        std::this_thread::sleep_for(kPollPause);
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
