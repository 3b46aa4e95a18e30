// Module-wide objects live from their first use until the module unloads, and no
// shorter. The C++ run time would destroy static objects at process exit in an order
// the module does not choose, while a host may still call in from its own exit code (a
// global object that releases the manager) and the module's threads run on until the
// system ends them. So such objects are made on the heap and handed over here; the
// platform's unload hook gives them back when the library is unloaded, unless the
// process is ending while something may still use them.
#pragma once

namespace ZelLib {

// Runs `release(object)` at unload; what was registered last is released first.
void AtModuleUnload(void (*release)(void*), void* object);

// Hands `object` over to be deleted at unload, and returns it.
template <typename T>
T* KeepUntilUnload(T* object) {
    AtModuleUnload([](void* kept) { delete static_cast<T*>(kept); }, object);
    return object;
}

// Held while something may use the module-wide objects from other threads at any
// moment: a live manager (its worker, the host threads inside its exchanges). An
// unload during process exit leaves the objects to the system while a hold remains.
class ModuleInUse {
public:
    ModuleInUse();
    ~ModuleInUse();
    ModuleInUse(const ModuleInUse&) = delete;
    ModuleInUse& operator=(const ModuleInUse&) = delete;
};

// The platform's unload hook. `processExit`: the system says the process is ending
// and has stopped the other threads, which may have held any lock: nothing is freed
// then. Without that word (POSIX cannot tell an unload from an exit) the objects are
// freed only when no hold remains.
void ModuleUnloading(bool processExit);

// True once the objects were released; the logger then drops its lines.
bool ModuleStateReleased();

// True once the system said the process is ending with its other threads stopped
// (Windows): whatever they held stays held, so nothing may wait for them.
bool OtherThreadsStopped();

}  // namespace ZelLib
