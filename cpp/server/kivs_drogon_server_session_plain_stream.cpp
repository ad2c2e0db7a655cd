// A plain connection's streamed bodies, compiled apart from its other parts: over its stream each
// is a large piece of code.
#include "server/kivs_drogon_server_session_stream.h"
#include "server/kivs_drogon_server_session_plain.h"

namespace kivshost {

template void SessionBase<PlainSession>::writeStream(const std::shared_ptr<StreamedBody> &, bool);
template void SessionBase<PlainSession>::writeStreamBlock(const std::shared_ptr<StreamedBody> &);
template void SessionBase<PlainSession>::writeStreamEnd(const std::shared_ptr<StreamedBody> &);
template void SessionBase<PlainSession>::endStream(const std::shared_ptr<StreamedBody> &);

} // namespace kivshost
