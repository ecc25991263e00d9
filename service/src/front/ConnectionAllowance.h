#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace vexa {

// How many requests of one kind a connection may have in flight at once. A request
// holds a token from its intake until everything it caused is done (the last copy
// goes); one past the allowance gets none and is refused, or its connection waits for
// room (onRoom: told, on the thread that let a token go, when a connection that held
// its whole allowance has room again).
// Thread-safety: the state's mutex guards the counts. Tokens share the state, so one
// may end on any thread, also after the allowance itself is gone.
class ConnectionAllowance {
public:
    explicit ConnectionAllowance(int perConnection, std::function<void(int socket)> onRoom = nullptr);

    // A token, or null when the connection already holds its allowance.
    std::shared_ptr<void> take(int socket);
    // Whether the connection holds its whole allowance now.
    bool full(int socket) const;

private:
    struct State {
        explicit State(int perConnection, std::function<void(int)> onRoom)
            : perConnection(perConnection), onRoom(std::move(onRoom))
        {
        }
        const int perConnection;
        const std::function<void(int)> onRoom;
        mutable std::mutex mutex;
        std::map<int, int> inFlight;
    };
    class Token;

    const std::shared_ptr<State> m_state;
};

} // namespace vexa
