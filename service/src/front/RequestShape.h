#pragma once

namespace vexa {

class VexaMsgReqBase;

// What a request carries beside the fields its handler reads. Its header's type alone
// says which body member is read; a body of another member, and the texts and fields
// no handler reads (the header's reserved texts, fields the schema does not know),
// would be kept whole until the request is answered, charged to no one.
// Stateless; any thread.
class RequestShape {
public:
    // Whether the request's body, if it has one, is the member its type names.
    static bool bodyFitsType(const VexaMsgReqBase& request);

    // Frees what no handler reads: the header's reserved texts and the unknown fields
    // of the envelope, its header and its body.
    static void dropUnread(VexaMsgReqBase& request);
};

} // namespace vexa
