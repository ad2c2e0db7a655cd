// A plain connection's reading, routing and whole answers, compiled apart from its streamed bodies
// (kivs_drogon_server_session_plain_stream.cpp).
#include "server/kivs_drogon_server_session_answer.h"
#include "server/kivs_drogon_server_session_plain.h"
#include "server/kivs_drogon_server_session_read.h"

namespace kivshost {

// Compiles the plain session's request reading, routing and whole answers by explicit
// instantiation, and starts such a session on an accepted socket. drainThenClose and drainSome are
// not named because afterWrite calls them and their definitions are included, so they are
// instantiated implicitly; the call to writeStream links to its own part.
template void SessionBase<PlainSession>::readNext();
template void SessionBase<PlainSession>::onHeader(beast::error_code);
template void SessionBase<PlainSession>::readBody();
template void SessionBase<PlainSession>::failRead(beast::error_code);
template void SessionBase<PlainSession>::answerAndClose(int, const char *, unsigned, bool);
template void SessionBase<PlainSession>::answerBusy(unsigned);
template void SessionBase<PlainSession>::onRequest();
template void SessionBase<PlainSession>::write(KivsBeastResponse &&, bool, bool, std::shared_ptr<void>);
template void SessionBase<PlainSession>::writeHead(const std::shared_ptr<KivsBeastResponse> &, bool,
                                                   std::shared_ptr<void>);
template void SessionBase<PlainSession>::afterWrite(beast::error_code, bool);

} // namespace kivshost

void kivshost::startPlainSession(tcp::socket &&socket, const KivsDrogonApp::Impl &app, const KivsDrogonApp &router)
{
    // The session must be owned by a shared_ptr before run(), since readNext() calls
    // shared_from_this(). This temporary owner then goes, and the pending read's handler keeps the
    // session alive.
    std::make_shared<PlainSession>(std::move(socket), app, router)->run();
}
