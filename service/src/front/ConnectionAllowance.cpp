/*
 * Counts each connection's requests in flight. take raises the socket's count under the shared
 * state's mutex and returns a Token, whose destructor lowers the count when the last copy goes. A
 * count that reaches zero loses its map entry, and onRoom runs after the lock is released.
 */
#include "service/src/front/ConnectionAllowance.h"

#include <algorithm>

namespace vexa {

class ConnectionAllowance::Token {
public:
    Token(std::shared_ptr<State> state, int socket) : m_state(std::move(state)), m_socket(socket) {}
    ~Token()
    {
        bool room = false;
        {
            std::lock_guard<std::mutex> lock(m_state->mutex);
            auto it = m_state->inFlight.find(m_socket);
            if (it == m_state->inFlight.end())
                return;
            // True only for the step down from full: with perConnection 2, going from 2 to 1 calls
            // onRoom, but going from 1 to 0 does not.
            room = it->second-- == m_state->perConnection;
            if (it->second <= 0)
                m_state->inFlight.erase(it);
        }
        if (room && m_state->onRoom)
            m_state->onRoom(m_socket);
    }
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;

private:
    const std::shared_ptr<State> m_state;
    const int m_socket;
};

ConnectionAllowance::ConnectionAllowance(int perConnection, std::function<void(int socket)> onRoom)
    : m_state(std::make_shared<State>(std::max(perConnection, 1), std::move(onRoom)))
{
}

std::shared_ptr<void> ConnectionAllowance::take(int socket)
{
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        int& inFlight = m_state->inFlight[socket];
        if (inFlight >= m_state->perConnection)
            return nullptr;
        ++inFlight;
    }
    return std::make_shared<Token>(m_state, socket);
}

bool ConnectionAllowance::full(int socket) const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    const auto it = m_state->inFlight.find(socket);
    return it != m_state->inFlight.end() && it->second >= m_state->perConnection;
}

} // namespace vexa
