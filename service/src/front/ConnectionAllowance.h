#pragma once

#include <map>
#include <memory>
#include <mutex>

namespace vexa {

// How many requests of one kind a connection may have in flight at once. A request
// holds a token from its intake until everything it caused is done (the last copy
// goes); one past the allowance gets none and is refused.
// Thread-safety: the state's mutex guards the counts. Tokens share the state, so one
// may end on any thread, also after the allowance itself is gone.
class ConnectionAllowance {
public:
    explicit ConnectionAllowance(int perConnection);

    // A token, or null when the connection already holds its allowance.
    std::shared_ptr<void> take(int socket);

private:
    struct State {
        std::mutex mutex;
        std::map<int, int> inFlight;
    };
    class Token;

    const int m_perConnection;
    const std::shared_ptr<State> m_state;
};

} // namespace vexa
