// The result tree: the "result" of an answer as nodes that owners read by path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Json {
class Value;
}

namespace ORQM {

enum ResultKind : uint8_t {
    kindNull = 1,
    kindText = 2,
    kindInt = 3,
    kindInt64 = 4,
    kindReal = 5,
    kindBool = 6,
    kindBranch = 7,
};

// One node; a node other than the root is a single allocation holding these fields,
// its name and (for text) its text, each NUL-terminated. A branch's child list is a
// separate allocation made when the first child is added.
struct ResultNode {
    const char* name;
    uint8_t kind;
    bool isArray;          // branch made from an array: children are "[0]".."[n-1]"
    uint32_t childCount;
    uint32_t childCapacity;
    ResultNode** children;
    size_t textLength;     // bytes of `text` (it may hold NUL bytes)
    union {
        int32_t intValue;
        int64_t int64Value;
        double realValue;
        bool boolValue;
        const char* text;
    };
};

// ---- Limits on one answer ------------------------------------------------------
// The most values the "result" of one answer may hold, itself included; an answer
// with more is unreadable. Each costs a node of about 90 bytes, besides the JSON
// library's value for it.
constexpr uint32_t kResultNodeLimit = 100000;
// The deepest nesting of JSON the module reads (answers and token texts); deeper text
// is unreadable, and an answer is refused before the reader enters it. The reader
// recurses on the calling thread, a host's, at up to 550 bytes of stack a level on a
// 64-bit build: at this bound a call stays within the 64 KiB of stack the header
// promises, with room to spare for answers the service sends (5 levels at most).
constexpr uint32_t kJsonDepthLimit = 64;

// ---- Building and freeing --------------------------------------------------------
// Frees `node` and everything below it.
void FreeNode(ResultNode* node);

struct ResultNodeFree {
    void operator()(ResultNode* node) const noexcept { FreeNode(node); }
};
// A tree, or a node not attached to one yet, and everything below it.
using ResultTree = std::unique_ptr<ResultNode, ResultNodeFree>;

// Each is null when a node cannot be had.
ResultTree BuildNode(const char* name, const Json::Value& value);
// How many more nodes a tree being built may take. Once it runs out, the build stops
// and `exceeded` is set; when a node cannot be had, it stops and `incomplete` is set.
// Either way the caller drops what was built: a tree that lacks members of the answer
// must not pass for the answer.
struct NodeBudget {
    uint64_t left;
    bool exceeded = false;
    bool incomplete = false;
    bool Stopped() const { return exceeded || incomplete; }
};
// BuildNode of the `nameLength` bytes at `name`, taking at most `budget.left` nodes.
ResultTree BuildWithin(const char* name, size_t nameLength, const Json::Value& value, NodeBudget& budget);
// A tree built in memory: a branch node with no children yet, and a text node.
ResultTree MakeBranch(const char* name, bool isArray);
ResultTree MakeText(const char* name, const char* text, size_t length);
// Moves `child` into `branch`; false when the child list cannot grow, and `child`
// is then freed.
bool AppendChild(ResultNode* branch, ResultTree child);

// Nodes of the tree at `node`, itself included.
size_t CountNodes(const ResultNode* node);
// Replaces `resultRoot` by a nameless root holding `payload`; leaves it as it was when
// the root cannot be had.
void SetResult(ResultTree& resultRoot, ResultTree payload);

// ---- Lookup by path ----------------------------------------------------------------
// Segments are separated by "/" and match names ignoring case; "[i]" names an array's
// element. Null when the path is not in the tree (logged, unless there is no tree).
ResultNode* FindNode(const ResultNode* resultRoot, const char* path);
// The text of a kindText node at `path`, else empty.
std::string FindText(const ResultNode* resultRoot, const char* path);

}  // namespace ORQM
