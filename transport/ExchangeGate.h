// Exchanges and the end of the process. A host may end the process while an exchange
// runs on the worker or on one of its own threads, or release the manager from a
// global destructor. The C++ run time then destroys the HTTP library's static objects
// (the pattern it reads status lines with, among others) while an exchange may still
// need them. So once those objects exist (made at load where the platform allows,
// else by the first exchange that gets an answer) an exit handler is registered that
// runs before they go: it closes the gate to new exchanges, breaks off those in
// progress and waits for them to unwind.
#pragma once

#include <cstdint>
#include <memory>

namespace ZelLib {
namespace platform {
class SocketHold;
}
}  // namespace ZelLib

namespace ORQM {

// One exchange's pass through the gate; held for the whole exchange, the HTTP client's
// end included.
class ExchangeTicket {
public:
    ExchangeTicket();
    ~ExchangeTicket();
    ExchangeTicket(const ExchangeTicket&) = delete;
    ExchangeTicket& operator=(const ExchangeTicket&) = delete;

    // False once the process has begun to end: the exchange must not start.
    bool Admitted() const { return admitted_; }
    // The hold on the exchange's latest socket, shared with the exchange's deadline, so
    // that the exit handler can break the exchange off; kept only where the other
    // threads run on during the exit. Null: the socket has no hold.
    void Watch(std::shared_ptr<ZelLib::platform::SocketHold> hold);
    // The exchange got an answer: the HTTP library's objects for reading one exist.
    void Answered();
    // Shuts the watched connection down (the gate's mutex is held).
    void BreakOff();

private:
    bool admitted_ = false;
    std::shared_ptr<ZelLib::platform::SocketHold> hold_;  // under the gate's mutex
};

// Registers the exit handler, once. It must come after the HTTP library's objects for
// reading an answer were made, so that it runs before they go: the first answered
// exchange calls it, or the module's load once it has made them (LibraryWarmUp.cpp).
void CloseExchangesAtExit();

// False once the exit handler has closed the gate.
bool ExchangesOpen();

// How long the exit handler waits for broken-off exchanges to unwind. One that is not
// blocked on its socket (a name lookup, say) may take longer; the exit goes on then.
constexpr uint32_t kExchangeUnwindMs = 2000;

}  // namespace ORQM
