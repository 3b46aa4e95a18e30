// The data and search agents: reads of a session's result tree by path, and the paged
// query behind a search agent.
#include "business/Agents.h"

#include <new>

#include "business/Boundary.h"
#include "business/Business.h"
#include "session/Outcome.h"

namespace ORQM {

namespace {
const char kEmptyText[] = "";
}  // namespace

// ---- Data agent -------------------------------------------------------------------

CDataAgent::CDataAgent(std::unique_ptr<CSession> sessionValue)
    : session(sessionValue.get()), owned_(std::move(sessionValue)) {
    ZASSERT(session != nullptr);
}

CDataAgent::CDataAgent(CSession* sessionValue) : session(sessionValue) { ZASSERT(session != nullptr); }

// `session` is declared ahead of `shared_`, so get() runs before the move empties the parameter;
// swapping the two members would leave `session` null.
CDataAgent::CDataAgent(std::shared_ptr<CSession> sessionValue)
    : session(sessionValue.get()), shared_(std::move(sessionValue)) {
    ZASSERT(session != nullptr);
}

CDataAgent::~CDataAgent() = default;

void CDataAgent::Release() {
    const ZelLib::HostCall call;
    delete this;
}

// The kind must match exactly, with no conversion: a number stored as kindInt64 is not found by a
// lookup for kindInt. The node stays the property of the session's tree.
const ResultNode* CDataAgent::Find(const char* path, ResultKind kind) const {
    const ResultNode* node = session->FindNode(path);
    return node && node->kind == kind ? node : nullptr;
}

// Zero stands for an empty branch, a missing path and a leaf alike.
int CDataAgent::GetCount(const char* path) {
    return BoundaryCall("GetCount", 0, [&] {
        if (!session) return 0;
        const ResultNode* node = Find(path, kindBranch);
        return node ? static_cast<int>(node->childCount) : 0;
    });
}

const char* CDataAgent::GetString(const char* path) {
    // An agent without answer gives null whatever happens; one with an answer, a text.
    return BoundaryCall("GetString", session ? kEmptyText : nullptr, [&]() -> const char* {
        if (!session) return nullptr;
        const ResultNode* node = Find(path, kindText);
        // The text is not copied: the pointer lasts only as long as the node, which for a search
        // page ends at the next NextPage.
        return node ? node->text : kEmptyText;
    });
}

int CDataAgent::GetInt(const char* path) {
    return BoundaryCall("GetInt", 0, [&] {
        if (!session) return 0;
        const ResultNode* node = Find(path, kindInt);
        return node ? static_cast<int>(node->intValue) : 0;
    });
}

long long CDataAgent::GetInt64(const char* path) {
    return BoundaryCall("GetInt64", 0LL, [&]() -> long long {
        if (!session) return 0;
        const ResultNode* node = Find(path, kindInt64);
        return node ? node->int64Value : 0;
    });
}

// Unlike the other getters this one accepts three kinds, so an integer 3 reads as 3.0. A 64-bit
// value beyond 2^53 may be rounded.
double CDataAgent::GetDouble(const char* path) {
    return BoundaryCall("GetDouble", 0.0, [&] {
        if (!session) return 0.0;
        const ResultNode* node = session->FindNode(path);
        if (!node) return 0.0;
        switch (node->kind) {
            case kindReal:
                return node->realValue;
            case kindInt:
                return static_cast<double>(node->intValue);
            case kindInt64:
                return static_cast<double>(node->int64Value);
            default:
                return 0.0;
        }
    });
}

bool CDataAgent::GetBool(const char* path) {
    return BoundaryCall("GetBool", false, [&] {
        if (!session) return false;
        const ResultNode* node = Find(path, kindBool);
        return node ? node->boolValue : false;
    });
}

IDataAgent* MakeOwningDataAgent(std::unique_ptr<CSession> session) {
    // When the agent cannot be had, the initializer is not evaluated: `session` still
    // holds the session and destroys it here.
    return new (std::nothrow) CDataAgent(std::move(session));
}

IDataAgent* MakeBorrowingDataAgent(CSession* session) { return new (std::nothrow) CDataAgent(session); }

IDataAgent* MakeSharedDataAgent(std::shared_ptr<CSession> session) {
    if (!session) {
        return nullptr;
    }
    return new (std::nothrow) CDataAgent(std::move(session));
}

// ---- Search agent ------------------------------------------------------------------

CSearchAgent::CSearchAgent(std::unique_ptr<CQuerySession> queryValue) : query(std::move(queryValue)) {
    ZASSERT(query != nullptr);
}

CSearchAgent::~CSearchAgent() = default;

void CSearchAgent::Release() {
    const ZelLib::HostCall call;
    delete this;
}
void CSearchAgent::SetPage(int value) {
    const ZelLib::HostCall call;
    page = value;
}
void CSearchAgent::SetPageSize(int size) {
    const ZelLib::HostCall call;
    pageSize = size;
}
int CSearchAgent::GetPage() {
    const ZelLib::HostCall call;
    return page;
}
int CSearchAgent::GetPageSize() {
    const ZelLib::HostCall call;
    return pageSize;
}

IDataAgent* CSearchAgent::NextPage() {
    return BoundaryCall("NextPage", static_cast<IDataAgent*>(nullptr), [&]() -> IDataAgent* {
        if (!query) {
            return nullptr;
        }
        // Agents of earlier pages read the query's tree; freeing it first means they
        // see nothing rather than a page that is no longer current.
        query->ClearResult();
        // Whatever the host set is sent; wrap instead of overflowing at INT32_MAX.
        const int32_t next = static_cast<int32_t>(static_cast<uint32_t>(page) + 1u);
        query->pageNumber = next;
        query->pageSize = pageSize;
        // On failure `page` keeps its value, so the next call asks for the same page again; the
        // earlier answer is already gone.
        if (!Succeeded(query->Execute(), Require::kCode200)) {
            return nullptr;
        }
        IDataAgent* agent = MakeBorrowingDataAgent(query.get());
        // The page counts as consumed only once the host has an agent to read it with.
        if (agent) {
            page = next;
        }
        return agent;
    });
}

ISearchAgent* MakeSearchAgent(std::unique_ptr<CQuerySession> query) {
    return new (std::nothrow) CSearchAgent(std::move(query));
}

}  // namespace ORQM
