// Routing a request and writing its whole answer: the part of SessionBase that hands a request
// to the router and writes an answer held in memory. Included only by the files that
// instantiate it for a kind of stream.
#pragma once
#include "server/kivs_drogon_server_session.h"

namespace kivshost {

template <class Derived>
void SessionBase<Derived>::onRequest()
{
    if (m_app.budgetLogged.load() && m_app.bodyBudget->held() < m_app.bodyBudget->cap() / 2)
        m_app.budgetLogged.store(false);
    KivsBeastRequest req = m_parser->release();
    const unsigned version = req.version();
    // A method outside HTTP's own set is refused and the connection closed.
    if (methodBit(QByteArray::fromStdString(std::string(req.method_string()))) == 0)
        return answerAndClose(405, "method_not_allowed", version, false);
    const bool keepAlive = req.keep_alive();
    const bool head = req.method() == http::verb::head;
    KivsDrogonConnectionFacts facts;
    facts.peerAddress = m_peerAddress;
    facts.tlsPeerFingerprint = self().peerFingerprint();
    auto request = std::make_shared<KivsDrogonRequest>(kivsDrogonRequestFromBeast(req, facts));
    req = {};
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto sp = self().shared_from_this();
    auto executor = self().stream().get_executor();
    // The body's share of the budget is held until the request is answered.
    std::shared_ptr<KivsBodyBudgetShare> share = std::move(m_budgetShare);
    const KivsDrogonApp::Impl &app = m_app;
    m_router.route(request, [sp, executor, version, keepAlive, head, answered, share, &app](
                                const KivsDrogonResponse &response) {
        if (answered->exchange(true))
            return;
        auto token = app.answerToken();
        WorkerPool::releaseAnswered();
        auto sendWhole = [&](const KivsDrogonResponse &whole) {
            auto res = std::make_shared<KivsBeastResponse>(kivsDrogonBeastResponse(whole, version, keepAlive));
            asio::dispatch(executor, [sp, res, head, keepAlive, token] {
                sp->write(std::move(*res), head, !keepAlive, token);
            });
        };
        if (!response.bodyFile.isEmpty() || response.bodyStream) {
            // A file or stream body goes out in blocks, never whole in memory.
            KivsDrogonResponse streamed = response;
            if (!streamed.bodyFile.isEmpty()) {
                streamed.bodyStream = kivsPlainFileStream(streamed.bodyFile, &streamed.bodyLength);
                streamed.bodyFile.clear();
            }
            if (!streamed.bodyStream)
                return sendWhole(kivsDrogonJsonErr(QStringLiteral("export_file_unavailable"), 410));
            std::optional<KivsBeastStreamResponse> streamHead = kivsDrogonBeastStreamHead(streamed, version);
            if (!streamHead) {
                // Nothing is sent yet: the client is told, and the stream lets go of its file.
                streamed.bodyStream->stop();
                return sendWhole(kivsDrogonJsonErr(QStringLiteral("internal_error"), 500));
            }
            auto body = std::make_shared<StreamedBody>(std::move(*streamHead), streamed.bodyStream,
                                                       streamed.bodyLength);
            body->answer = token;
            asio::dispatch(executor, [sp, body, head] { sp->writeStream(body, head); });
            return;
        }
        sendWhole(response);
    });
}

template <class Derived>
void SessionBase<Derived>::write(KivsBeastResponse &&response, bool head, bool closeAfter, std::shared_ptr<void> token)
{
    auto res = std::make_shared<KivsBeastResponse>(std::move(response));
    if (closeAfter)
        res->keep_alive(false);
    if (head) {
        const auto size = res->body().size();
        res->body().clear();
        // A 1xx or 204 answer carries no length even to HEAD.
        if (res->result_int() >= 200 && res->result() != http::status::no_content)
            res->content_length(size);
    }
    beast::get_lowest_layer(self().stream())
        .expires_after(std::chrono::seconds(m_app.settings.writeTimeoutSeconds));
    if (head)
        return writeHead(res, closeAfter, std::move(token));
    auto sp = self().shared_from_this();
    http::async_write(self().stream(), *res,
                      [sp, res, closeAfter, token](beast::error_code ec, std::size_t) {
                          sp->afterWrite(ec, closeAfter);
                      });
}

template <class Derived>
void SessionBase<Derived>::writeHead(const std::shared_ptr<KivsBeastResponse> &res, bool closeAfter,
                                     std::shared_ptr<void> token)
{
    auto sp = self().shared_from_this();
    // The header alone: a HEAD answer carries the length of the body it leaves out.
    auto sr = std::make_shared<http::response_serializer<http::string_body>>(*res);
    http::async_write_header(self().stream(), *sr,
                             [sp, res, sr, closeAfter, token](beast::error_code ec, std::size_t) {
                                 sp->afterWrite(ec, closeAfter);
                             });
}

template <class Derived>
void SessionBase<Derived>::afterWrite(beast::error_code ec, bool closeAfter)
{
    // Beast reports an answer that ends its connection as end_of_stream once it is written.
    const bool written = !ec || ec == http::error::end_of_stream;
    if (!written || (closeAfter && !m_drainAfterAnswer))
        return close();
    if (closeAfter)
        return drainThenClose();
    readNext();
}

} // namespace kivshost
