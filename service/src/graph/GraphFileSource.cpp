#include "service/src/graph/GraphFileSource.h"

#include "utils/FileHelper.h"
#include "utils/platform/linux/UniqueFd.h"

namespace vexa {

namespace {

class SystemGraphFiles : public GraphFileSource {
public:
    CreateGraphParam::GraphBytes readGraphFile(const CreateGraphParam& param, uint64_t& size,
                                               Sha1Digest& digest,
                                               const std::function<bool(uint64_t)>& admit) override
    {
        size = 0;
        // A file the client may not read is answered as a missing one and never read,
        // so nothing tells the two apart.
        const PeerCredentials* peer = param.peer ? &*param.peer : nullptr;
        UniqueFd file(openFileForPeer(param.graphPath, peer));
        if (!file.valid())
            return nullptr;
        // The bytes of the file that was checked, not of whatever the path names later.
        return CreateGraphParam::GraphBytes(readOpenFile(file.get(), size, &digest, admit));
    }
};

} // namespace

GraphFileSource& GraphFileSource::system()
{
    static SystemGraphFiles files;
    return files;
}

} // namespace vexa
