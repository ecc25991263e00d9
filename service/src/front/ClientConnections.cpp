/*
 * One static object, built on first use, answers for the connection table: a number is open when
 * the table finds an open connection for it.
 */
#include "service/src/front/ClientConnections.h"

#include "utils/ConnectionBase.h"

namespace vexa {

namespace {

class TableConnections : public ClientConnections {
public:
    bool isOpen(int socket) const override { return IPC::findOpenConnectionOfFd(socket) != nullptr; }
};

} // namespace

const ClientConnections& ClientConnections::table()
{
    static const TableConnections connections;
    return connections;
}

} // namespace vexa
