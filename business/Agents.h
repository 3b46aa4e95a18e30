// The host's read access to answers: a data agent reads one session's result tree by
// path; a search agent owns a paged query and hands out a data agent per page.
#pragma once

#include <memory>

#include "ORQPort.h"
#include "session/RequestCycle.h"
#include "session/ResultTree.h"

namespace ORQM {

class CDataAgent : public IDataAgent {
public:
    // A null session is reported and leaves an agent that answers every read with its
    // default. Takes `sessionValue` over: it ends with the agent.
    explicit CDataAgent(std::unique_ptr<CSession> sessionValue);
    // Borrows `sessionValue`, which must outlive the agent.
    explicit CDataAgent(CSession* sessionValue);
    // Shares `sessionValue` (the login slot's): the agent keeps it alive.
    explicit CDataAgent(std::shared_ptr<CSession> sessionValue);
    CDataAgent(const CDataAgent&) = delete;
    CDataAgent& operator=(const CDataAgent&) = delete;

    void Release() override;
    int GetCount(const char* path) override;
    const char* GetString(const char* path) override;
    int GetInt(const char* path) override;
    long long GetInt64(const char* path) override;
    double GetDouble(const char* path) override;
    bool GetBool(const char* path) override;
    virtual ~CDataAgent();

    CSession* const session;

private:
    const ResultNode* Find(const char* path, ResultKind kind) const;

    // Holds `session` when the agent owns it; empty when it is borrowed or shared.
    std::unique_ptr<CSession> owned_;
    // Holds `session` when it is shared; empty otherwise.
    std::shared_ptr<CSession> shared_;
};

class CSearchAgent : public ISearchAgent {
public:
    explicit CSearchAgent(std::unique_ptr<CQuerySession> queryValue);
    CSearchAgent(const CSearchAgent&) = delete;
    CSearchAgent& operator=(const CSearchAgent&) = delete;

    void Release() override;
    void SetPage(int value) override;
    void SetPageSize(int size) override;
    int GetPage() override;
    int GetPageSize() override;
    IDataAgent* NextPage() override;
    virtual ~CSearchAgent();

    int32_t page = 0;
    int32_t pageSize = 20;
    // Lent to the agent of each page (MakeBorrowingDataAgent); those agents must be
    // released before this one.
    std::unique_ptr<CQuerySession> query;
};

// Page 0, page size 20. Null only when the agent cannot be allocated.
ISearchAgent* MakeSearchAgent(std::unique_ptr<CQuerySession> query);

}  // namespace ORQM
