// The result tree: building, freeing and lookup by path.
#include <json/json.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "session/ResultTree.h"
#include "support/Logger.h"
#include "support/SoftAssert.h"
#include "support/Text.h"

namespace ORQM {

using ZelLib::SameNameIgnoringCase;

namespace {

// Allocates one node with room for its name and text, both NUL-terminated.
ResultTree AllocateNode(const char* name, size_t nameLength, uint8_t kind, const char* text, size_t textLength) {
    const size_t extra = nameLength + 1 + (kind == kindText ? textLength + 1 : 0);
    if (extra > std::numeric_limits<size_t>::max() - sizeof(ResultNode)) {
        return nullptr;
    }
    void* memory = std::malloc(sizeof(ResultNode) + extra);
    if (!memory) {
        return nullptr;
    }
    ResultTree node(static_cast<ResultNode*>(memory));
    char* tail = reinterpret_cast<char*>(node.get() + 1);
    if (nameLength) {
        std::memcpy(tail, name, nameLength);
    }
    tail[nameLength] = '\0';
    node->name = tail;
    node->kind = kind;
    node->isArray = false;
    node->childCount = 0;
    node->childCapacity = 0;
    node->children = nullptr;
    node->textLength = 0;
    node->int64Value = 0;
    if (kind == kindText) {
        char* textCopy = tail + nameLength + 1;
        if (textLength) {
            std::memcpy(textCopy, text, textLength);
        }
        textCopy[textLength] = '\0';
        node->text = textCopy;
        node->textLength = textLength;
    }
    return node;
}

// Adds a child built for `branch`, or records why there is none.
void Adopt(ResultNode* branch, ResultTree child, NodeBudget& budget) {
    if (!child) {
        if (!budget.exceeded) budget.incomplete = true;
        return;
    }
    if (!AppendChild(branch, std::move(child))) {
        budget.incomplete = true;
    }
}

}  // namespace

ResultTree BuildWithin(const char* name, size_t nameLength, const Json::Value& value, NodeBudget& budget) {
    ZASSERT(name != nullptr);
    if (budget.left == 0) {
        budget.exceeded = true;
        return nullptr;
    }
    --budget.left;
    const char* safeName = name ? name : "";
    if (!name) nameLength = 0;
    switch (value.type()) {
        case Json::objectValue:
        case Json::arrayValue: {
            const bool isArray = value.type() == Json::arrayValue;
            ResultTree node = AllocateNode(safeName, nameLength, kindBranch, nullptr, 0);
            if (!node) {
                return nullptr;
            }
            node->isArray = isArray;
            if (isArray) {
                for (Json::ArrayIndex i = 0; i < value.size() && !budget.Stopped(); ++i) {
                    char childName[16];
                    const int length = std::snprintf(childName, sizeof childName, "[%u]", static_cast<unsigned>(i));
                    Adopt(node.get(), BuildWithin(childName, static_cast<size_t>(length), value[i], budget), budget);
                }
            } else {
                for (auto it = value.begin(); it != value.end() && !budget.Stopped(); ++it) {
                    const char* end = nullptr;
                    const char* childName = it.memberName(&end);
                    const size_t length = childName ? static_cast<size_t>(end - childName) : 0;
                    if (!childName || std::memchr(childName, '\0', length)) {
                        // Node names end at their first NUL, where this one would
                        // pass for another member: no path can name it, so it stays out.
                        continue;
                    }
                    Adopt(node.get(), BuildWithin(childName, length, *it, budget), budget);
                }
            }
            return node;
        }
        case Json::intValue:
        case Json::uintValue:
        case Json::realValue: {
            // The reader makes every integer within 64 bits an int or uint value; a real
            // value is one with a fraction or exponent, or an integer past 64 bits that
            // was rounded. Rounded to a double, those just below -2^63 become -2^63
            // itself, which the library takes for a 64-bit integer: a real counts as
            // integral only strictly inside 64 bits. A negative zero stays a real, so
            // that GetDouble keeps its sign.
            const bool realValue = value.type() == Json::realValue;
            const double real = realValue ? value.asDouble() : 0.0;
            const bool keepReal = realValue && ((real == 0.0 && std::signbit(real)) || !(real > -9223372036854775808.0));
            if (keepReal) {
                ResultTree node = AllocateNode(safeName, nameLength, kindReal, nullptr, 0);
                if (node) node->realValue = real;
                return node;
            }
            if (value.isInt()) {
                ResultTree node = AllocateNode(safeName, nameLength, kindInt, nullptr, 0);
                if (node) node->intValue = value.asInt();
                return node;
            }
            if (value.isInt64()) {
                ResultTree node = AllocateNode(safeName, nameLength, kindInt64, nullptr, 0);
                if (node) node->int64Value = value.asInt64();
                return node;
            }
            ResultTree node = AllocateNode(safeName, nameLength, kindReal, nullptr, 0);
            if (node) node->realValue = value.asDouble();
            return node;
        }
        case Json::booleanValue: {
            ResultTree node = AllocateNode(safeName, nameLength, kindBool, nullptr, 0);
            if (node) node->boolValue = value.asBool();
            return node;
        }
        case Json::nullValue:
            return AllocateNode(safeName, nameLength, kindNull, nullptr, 0);
        case Json::stringValue: {
            const char* begin = nullptr;
            const char* end = nullptr;
            value.getString(&begin, &end);
            return AllocateNode(safeName, nameLength, kindText, begin, begin ? static_cast<size_t>(end - begin) : 0);
        }
    }
    ZASSERT(0);
    ZLOG_ERROR("[EROR] Invalid json type %d, Drop", static_cast<int>(value.type()));
    return nullptr;
}

ResultTree MakeBranch(const char* name, bool isArray) {
    ResultTree node = AllocateNode(name, name ? std::strlen(name) : 0, kindBranch, nullptr, 0);
    if (node) {
        node->isArray = isArray;
    }
    return node;
}

ResultTree MakeText(const char* name, const char* text, size_t length) {
    return AllocateNode(name, name ? std::strlen(name) : 0, kindText, text, length);
}

bool AppendChild(ResultNode* branch, ResultTree child) {
    if (!branch || !child || branch->kind != kindBranch) {
        ZASSERT(0);
        return false;
    }
    if (branch->childCount == branch->childCapacity) {
        const uint32_t capacity = branch->childCapacity ? branch->childCapacity * 2 : 4;
        if (capacity <= branch->childCapacity) {
            return false;
        }
        void* grown = std::realloc(branch->children, capacity * sizeof(ResultNode*));
        if (!grown) {
            return false;
        }
        branch->children = static_cast<ResultNode**>(grown);
        branch->childCapacity = capacity;
    }
    branch->children[branch->childCount++] = child.release();
    return true;
}

void FreeNode(ResultNode* node) {
    if (!node) {
        ZASSERT(0);
        return;
    }
    if (node->kind == kindBranch) {
        for (uint32_t i = 0; i < node->childCount; ++i) {
            FreeNode(node->children[i]);
        }
        std::free(node->children);
    }
    std::free(node);
}

ResultTree BuildNode(const char* name, const Json::Value& value) {
    NodeBudget unlimited{std::numeric_limits<uint64_t>::max()};
    return BuildWithin(name, name ? std::strlen(name) : 0, value, unlimited);
}

size_t CountNodes(const ResultNode* node) {
    size_t n = 1;
    if (node->kind == kindBranch) {
        for (uint32_t i = 0; i < node->childCount; ++i) n += CountNodes(node->children[i]);
    }
    return n;
}

void SetResult(ResultTree& resultRoot, ResultTree payload) {
    ResultTree root = MakeBranch(nullptr, false);
    if (!root || !AppendChild(root.get(), std::move(payload))) {
        ZASSERT(0);
        return;
    }
    resultRoot = std::move(root);
}


ResultNode* FindNode(const ResultNode* resultRoot, const char* path) {
    if (!resultRoot) {
        return nullptr;
    }
    ZASSERT(path != nullptr);
    if (!path || !*path) {
        return nullptr;
    }
    const ResultNode* node = resultRoot;
    const char* segment = path;
    for (;;) {
        const char* slash = std::strchr(segment, '/');
        const size_t length = slash ? static_cast<size_t>(slash - segment) : std::strlen(segment);
        if (!slash && length == 0) {
            return const_cast<ResultNode*>(node);  // the path ended with "/"
        }
        const ResultNode* found = nullptr;
        if (node->kind == kindBranch && node->childCount > 0) {
            // Children of an array are "[0]".."[n-1]" in order: step straight to the
            // index, the same node the name search would find first.
            if (node->isArray && length >= 3 && segment[0] == '[' && segment[length - 1] == ']' &&
                !(length > 3 && segment[1] == '0')) {
                uint64_t index = 0;
                bool digits = true;
                for (size_t k = 1; k + 1 < length && digits; ++k) {
                    digits = segment[k] >= '0' && segment[k] <= '9';
                    index = index * 10 + static_cast<uint64_t>(segment[k] - '0');
                    if (index > node->childCount) break;
                }
                if (digits && index < node->childCount &&
                    SameNameIgnoringCase(node->children[index]->name, std::strlen(node->children[index]->name), segment, length)) {
                    found = node->children[index];
                }
            }
            for (uint32_t i = 0; !found && i < node->childCount; ++i) {
                const ResultNode* child = node->children[i];
                if (SameNameIgnoringCase(child->name, std::strlen(child->name), segment, length)) {
                    found = child;
                }
            }
        }
        if (!found) {
            ZLOG_WARN("[WARN] Path [%s] not found", ZelLib::LogSafe(path).c_str());
            return nullptr;
        }
        if (!slash) {
            return const_cast<ResultNode*>(found);
        }
        node = found;
        segment = slash + 1;
    }
}

std::string FindText(const ResultNode* resultRoot, const char* path) {
    const ResultNode* node = FindNode(resultRoot, path);
    if (node && node->kind == kindText) {
        return std::string(node->text, node->textLength);
    }
    return std::string();
}

}  // namespace ORQM
