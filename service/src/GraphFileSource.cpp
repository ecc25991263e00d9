/*
 * One shared static source that reads a graph's bytes from the file at param.graphPath.
 */
#include "service/src/GraphFileSource.h"

#include "utils/FileHelper.h"

namespace vexa {

namespace {

class SystemGraphFiles : public GraphFileSource {
public:
    CreateGraphParam::GraphBytes readGraphFile(const CreateGraphParam& param, uint64_t& size) override
    {
        // size starts at 0 before readFile fills it.
        size = 0;
        return CreateGraphParam::GraphBytes(readFile(param.graphPath, size));
    }
};

} // namespace

GraphFileSource& GraphFileSource::system()
{
    static SystemGraphFiles files;
    return files;
}

} // namespace vexa
