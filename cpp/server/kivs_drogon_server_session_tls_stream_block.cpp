// A TLS connection's writing of streamed bodies block by block, compiled apart from its other
// parts: over its stream each is a large piece of code. The other parts that the included
// definitions call are compiled in their own files.
#include "server/kivs_drogon_server_session_stream.h"
#include "server/kivs_drogon_server_session_tls.h"

namespace kivshost {

extern template void SessionBase<TlsSession>::writeStream(const std::shared_ptr<StreamedBody> &, bool);
extern template void SessionBase<TlsSession>::writeStreamEnd(const std::shared_ptr<StreamedBody> &);
extern template void SessionBase<TlsSession>::endStream(const std::shared_ptr<StreamedBody> &);

template void SessionBase<TlsSession>::writeStreamBlock(const std::shared_ptr<StreamedBody> &);

} // namespace kivshost
