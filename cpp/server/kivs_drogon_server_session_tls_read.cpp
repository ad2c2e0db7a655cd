// A TLS connection's reading and routing of requests, compiled apart from its other parts: over its
// stream each is a large piece of code. The other parts that the included definitions call are
// compiled in their own files.
#include "server/kivs_drogon_server_session_answer.h"
#include "server/kivs_drogon_server_session_read.h"
#include "server/kivs_drogon_server_session_tls.h"

namespace kivshost {

extern template void SessionBase<TlsSession>::write(KivsBeastResponse &&, bool, bool, std::shared_ptr<void>);
extern template void SessionBase<TlsSession>::writeHead(const std::shared_ptr<KivsBeastResponse> &, bool, std::shared_ptr<void>);

template void SessionBase<TlsSession>::readNext();
template void SessionBase<TlsSession>::onHeader(beast::error_code);
template void SessionBase<TlsSession>::readBody();
template void SessionBase<TlsSession>::failRead(beast::error_code);
template void SessionBase<TlsSession>::answerAndClose(int, const char *, unsigned, bool);
template void SessionBase<TlsSession>::answerBusy(unsigned);
template void SessionBase<TlsSession>::onRequest();
template void SessionBase<TlsSession>::afterWrite(beast::error_code, bool);

} // namespace kivshost
