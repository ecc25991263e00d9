#include "service/src/front/ConnectionAllowance.h"

#include <algorithm>

namespace vexa {

class ConnectionAllowance::Token {
public:
    Token(std::shared_ptr<State> state, int socket) : m_state(std::move(state)), m_socket(socket) {}
    ~Token()
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        auto it = m_state->inFlight.find(m_socket);
        if (it != m_state->inFlight.end() && --it->second <= 0)
            m_state->inFlight.erase(it);
    }
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;

private:
    const std::shared_ptr<State> m_state;
    const int m_socket;
};

ConnectionAllowance::ConnectionAllowance(int perConnection)
    : m_perConnection(std::max(perConnection, 1)), m_state(std::make_shared<State>())
{
}

std::shared_ptr<void> ConnectionAllowance::take(int socket)
{
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        int& inFlight = m_state->inFlight[socket];
        if (inFlight >= m_perConnection)
            return nullptr;
        ++inFlight;
    }
    return std::make_shared<Token>(m_state, socket);
}

} // namespace vexa
