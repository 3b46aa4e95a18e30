// What the module hands out: held until the holder goes, then given back by its own
// Release, and the text at a path of a result tree.
#pragma once

#include <memory>
#include <string>

#include "ORQPort.h"

namespace orqhost {

using ORQM::IBase;
using ORQM::IDataAgent;

struct Releaser {
    void operator()(IBase* object) const {
        if (object) object->Release();
    }
};
template <typename T>
using Held = std::unique_ptr<T, Releaser>;

inline std::string Str(IDataAgent* agent, const std::string& path) {
    const char* text = agent ? agent->GetString(path.c_str()) : nullptr;
    return text ? text : "";
}

}  // namespace orqhost
