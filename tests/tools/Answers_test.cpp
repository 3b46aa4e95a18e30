// The answers document beside the public header, held against what the development
// service sends: the module (its public interface, in this process) signs in, claims,
// orders and lists, and every path of the document's table is read through the data
// agent of its slot.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ORQPort.h"
#include "ToolsFixtures.h"
#include "common/LiveManager.h"

namespace {

using ORQM::IDataAgent;

struct Row {
    int slot = 0;
    std::string path;
    std::string getter;
    std::string example;  // as the document writes it: "text" or a number
};

std::vector<std::string> Cells(const std::string& line) {
    std::vector<std::string> cells;
    std::stringstream in(line);
    std::string cell;
    std::getline(in, cell, '|');  // before the first bar
    while (std::getline(in, cell, '|')) {
        const size_t first = cell.find_first_not_of(' ');
        const size_t last = cell.find_last_not_of(' ');
        cells.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
    }
    if (!cells.empty() && cells.back().empty()) cells.pop_back();
    return cells;
}

// The rows of the table under "## Answer paths".
std::vector<Row> DocumentedPaths() {
    std::ifstream in(ORQ_ANSWERS_DOCUMENT);
    std::vector<Row> rows;
    bool inSection = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("## ", 0) == 0) inSection = line == "## Answer paths";
        if (!inSection || line.rfind("| ", 0) != 0) continue;
        const std::vector<std::string> cells = Cells(line);
        if (cells.size() != 4 || cells[0].empty() || cells[0].find_first_not_of("0123456789") != std::string::npos) {
            continue;  // the head and its rule
        }
        rows.push_back({std::atoi(cells[0].c_str()), cells[1], cells[2], cells[3]});
    }
    return rows;
}

using orqtest::Owned;

// The module's log lines, as a host takes them.
struct LogLines {
    std::mutex mutex;
    std::vector<std::string> lines;
    static void ORQ_CALL Take(void* context, int, const char* line) {
        auto* self = static_cast<LogLines*>(context);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->lines.push_back(line ? line : "");
    }
    size_t CountContaining(const std::string& part) {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (const std::string& l : lines) n += l.find(part) != std::string::npos;
        return n;
    }
};

class AnswersDocument : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(service_.Started()) << service_.Error();
        // Read once per process by the module, before its first exchange.
        setenv("SSL_CERT_FILE", service_.CaFile().c_str(), 1);
        setenv("ORQ_SERVICE_URL", service_.Url().c_str(), 1);
        ORQSetLogHandler(&LogLines::Take, &log_);
        manager_ = ORQInit("orq-demo");
        ASSERT_NE(nullptr, manager_);
    }
    void TearDown() override {
        agents_.clear();
        pages_.clear();
        searches_.clear();
        if (manager_) manager_->Release();
        ORQSetLogHandler(nullptr, nullptr);
    }

    // Walks the member journey that gives every slot of the table an answer.
    void AnswerEverySlot() {
        const std::string mobile = "13800138001";
        Owned<ORQM::ISmsLogin> sms(manager_->CreateSmsLogin(mobile.c_str()));
        ASSERT_NE(nullptr, sms);
        const std::string challenge = sms->GetVerifyCode();
        ASSERT_FALSE(challenge.empty());
        ASSERT_TRUE(sms->SendSms(challenge.c_str()));
        const std::string code = service_.Call("GET", "/dev/sms?mobile=" + mobile)["result"]["code"].asString();
        ASSERT_TRUE(sms->SetSmsCode(code.c_str()));
        ASSERT_EQ(0, sms->Login(false));

        agents_[4].reset(manager_->GetProductInfo());
        agents_[5].reset(manager_->QueryProductInfoV2("1"));
        agents_[6].reset(manager_->GetLoginInfo());
        agents_[7].reset(manager_->ReceiveCoupons("CPN-5OFF"));
        Owned<ORQM::IOrder> order(manager_->CreateOrder("sku-month"));
        ASSERT_NE(nullptr, order);
        ASSERT_TRUE(order->PlaceOrder("CPN-5OFF", ""));
        ASSERT_STRNE("", order->GetPayQrCode(true));
        searches_[8].reset(manager_->QueryCoupons(""));
        searches_[9].reset(manager_->QueryOrders(""));
        for (auto& search : searches_) {
            ASSERT_NE(nullptr, search.second) << "slot " << search.first;
            pages_[search.first].reset(search.second->NextPage());
        }
        agents_[12].reset(manager_->QueryMemberInfo(0));
    }

    IDataAgent* AgentOf(int slot) {
        if (agents_.count(slot)) return agents_[slot].get();
        if (pages_.count(slot)) return pages_[slot].get();
        return nullptr;
    }

    orqtest::CServiceUnderTest service_;
    LogLines log_;
    ORQM::IORQManager* manager_ = nullptr;
    std::map<int, Owned<ORQM::ISearchAgent>> searches_;
    std::map<int, Owned<IDataAgent>> pages_;  // released before their search agents
    std::map<int, Owned<IDataAgent>> agents_;
};

TEST_F(AnswersDocument, EveryDocumentedPathIsInTheDevelopmentServicesAnswer) {
    const std::vector<Row> rows = DocumentedPaths();
    ASSERT_FALSE(rows.empty()) << "no table under \"## Answer paths\" in " << ORQ_ANSWERS_DOCUMENT;
    AnswerEverySlot();
    std::set<int> slots;
    for (const Row& row : rows) slots.insert(row.slot);
    // Every slot that answers through a data agent has its paths in the table.
    EXPECT_EQ((std::set<int>{4, 5, 6, 7, 8, 9, 12}), slots);

    for (const Row& row : rows) {
        SCOPED_TRACE("slot " + std::to_string(row.slot) + " " + row.path + " (" + row.getter + ")");
        IDataAgent* agent = AgentOf(row.slot);
        ASSERT_NE(nullptr, agent);
        const std::string missing = "Path [" + row.path + "] not found";
        const size_t missingBefore = log_.CountContaining(missing);
        // A documented example of the default value ("" or 0) only says the path is there.
        const bool defaultExample = row.example == "\"\"" || row.example == "0";
        if (row.getter == "GetString") {
            const char* text = agent->GetString(row.path.c_str());
            ASSERT_NE(nullptr, text);
            if (!defaultExample) {
                EXPECT_STRNE("", text) << "not a text";
            }
        } else if (row.getter == "GetInt") {
            if (!defaultExample) {
                EXPECT_NE(0, agent->GetInt(row.path.c_str())) << "not a whole number within 32 bits";
            }
        } else if (row.getter == "GetInt64") {
            if (!defaultExample) {
                EXPECT_NE(0, agent->GetInt64(row.path.c_str())) << "not a number beyond 32 bits";
            }
        } else if (row.getter == "GetDouble") {
            if (!defaultExample) {
                EXPECT_NE(0.0, agent->GetDouble(row.path.c_str())) << "not a number";
            }
        } else if (row.getter == "GetBool") {
            agent->GetBool(row.path.c_str());
        } else if (row.getter == "GetCount") {
            if (!defaultExample) {
                EXPECT_LT(0, agent->GetCount(row.path.c_str())) << "not an object or a list";
            }
        } else {
            ADD_FAILURE() << "the document names no getter of IDataAgent";
        }
        EXPECT_EQ(missingBefore, log_.CountContaining(missing)) << "the answer has no such path";
    }

    // The other way round: an object whose members the table lists has no members
    // beyond them, so a member the service adds shows up here.
    std::map<std::pair<int, std::string>, std::set<std::string>> members;
    for (const Row& row : rows) {
        const size_t slash = row.path.rfind('/');
        if (slash == std::string::npos) continue;
        const std::string name = row.path.substr(slash + 1);
        if (name.empty() || name[0] == '[') continue;  // an element of a list
        members[{row.slot, row.path.substr(0, slash)}].insert(name);
    }
    for (const auto& object : members) {
        const int slot = object.first.first;
        const std::string& path = object.first.second;
        EXPECT_EQ(static_cast<int>(object.second.size()), AgentOf(slot)->GetCount(path.c_str()))
            << "slot " << slot << " " << path << ": members the table does not list, or lists in vain";
    }
}

}  // namespace
