// The HTTP library's client as every exchange uses it: held to the answer's bounds and
// to the exchange's deadline.
#pragma once

#include <httplib.h>

#include <functional>
#include <utility>

#include "transport/AnswerFraming.h"
#include "transport/AnswerStreams.h"
#include "transport/ExchangeDeadline.h"
#include "transport/HttpLibrarySeam.h"

namespace ORQM {

// A client of the library whose answers are read through a BoundedStream, so that no
// line of a head reaches the library's parsing past its bound. A connection the
// exchange's deadline does not hold is closed before a byte goes out on it.
template <class Client>
class BoundedClient : public HookedClient<Client> {
public:
    template <class... Args>
    explicit BoundedClient(ExchangeDeadline& deadline, AnswerFraming& framing, Args&&... args)
        : HookedClient<Client>(std::forward<Args>(args)...), deadline_(deadline), framing_(framing) {}

protected:
    // A socket whose hold failed is closed as soon as the library hands it over, before
    // a byte goes out: the library connects it after the hook that takes the hold, which
    // cannot stop that. The reservation leaves this failure to Windows alone, whose
    // duplicate is made from the socket.
    bool Unwatched(socket_t socket, httplib::Error& error) {
        if (!deadline_.Unwatched()) {
            return false;
        }
        CloseLibrarySocket(socket);
        error = httplib::Error::Connection;
        return true;
    }

    bool Connect(socket_t& made, httplib::Error& error) override {
        socket_t socket = INVALID_SOCKET;
        if (!this->LibraryConnect(socket, error) || Unwatched(socket, error)) {
            return false;
        }
        made = socket;
        return true;
    }

    bool ReadThrough(httplib::Stream& stream, const std::function<bool(httplib::Stream&)>& callback) override {
        BoundedStream bounded(stream, framing_);
        return callback(bounded);
    }

private:
    ExchangeDeadline& deadline_;
    AnswerFraming& framing_;
};

}  // namespace ORQM
