// orq's commands of usage events and file-hash key pairs.
#include "Commands.h"

#include <json/json.h>

#include <string>
#include <vector>

#include "Call.h"
#include "Cli.h"
#include "Failure.h"
#include "Held.h"
#include "Host.h"
#include "Interrupt.h"
#include "ORQPort.h"
#include "Output.h"
#include "Steps.h"

namespace orqhost {

// Sends usage events and stores or looks up file-hash pairs through the module's manager, one
// command per function. Each takes its words from the parsed command line, makes its calls on
// host.Manager(), which loads and starts the module on first use, and writes its result as a field
// of the output. Trouble leaves through Fail or the call's own Failed, so kExitDone is returned at
// the end of a run that worked.
int CmdEvent(CHost& host, const Invocation& inv, COutput& out) {
    std::vector<std::pair<std::string, std::string>> values;
    for (const std::string& word : inv.args) values.push_back(SplitPair(word));
    const int repeat = inv.Number("--repeat", 1);
    Held<ORQM::IEvtCommit> commit(host.Manager().CreateEvtCommit());
    if (!commit) Fail("the module gave no event commit");
    for (int n = 0; n < repeat; ++n) {
        // The values are set again before each Commit, so no event relies on what the last one
        // left: two pairs with --repeat 3 make six SetValue calls and three commits.
        for (const auto& v : values) commit->SetValue(v.first.c_str(), v.second.c_str());
        commit->Commit(0);
    }
    // The module sends in batches; whatever it still holds goes when the manager is
    // released at the end of this run.
    out.Field("committed", repeat);
    return kExitDone;
}

int CmdHashStore(CHost& host, const Invocation& inv, COutput& out) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const std::string& word : inv.args) pairs.push_back(SplitPair(word));
    // These arrays only borrow the text of `pairs`. They are filled after `pairs` is complete,
    // because a growing vector moves its strings and would leave earlier pointers dangling;
    // `pairs` must also outlive the StoreHashKeys call.
    std::vector<const char*> a, b;
    for (const auto& p : pairs) {
        a.push_back(p.first.c_str());
        b.push_back(p.second.c_str());
    }
    IORQManager& manager = host.Manager();
    // front() needs at least one pair, so the command must not be run without words.
    LeaveOpen("the pairs may have been stored; \"orq hash get " + pairs.front().first + "\" asks for one");
    CCall call("storing file hashes");
    if (!manager.StoreHashKeys(a.data(), b.data(), static_cast<int>(pairs.size()))) {
        call.Failed("the service did not store the pairs");
    }
    out.Field("stored", static_cast<int>(pairs.size()));
    return kExitDone;
}

int CmdHashGet(CHost& host, const Invocation& inv, COutput& out) {
    const std::string key = inv.args[0];
    std::string found;
    {
        IORQManager& manager = host.Manager();
        CCall call("looking up the file hash");
        const char* text = manager.QueryHashKey(key.c_str());
        // Copied into a string at once, with null turned into "". An empty answer alone does not
        // tell a missing key from a failed lookup, so the call's outcome decides between the two
        // messages.
        found = text ? text : "";
        if (found.empty() && call.FailedByOutcome()) call.Failed("the key B of " + key + " could not be looked up");
    }
    if (found.empty()) Fail("no key B is stored for " + key);
    out.Field("hashKeyB", found);
    return kExitDone;
}

}  // namespace orqhost
