// Writing a streamed body: the part of SessionBase that writes an answer whose body is pulled
// from a stream, block by block. Included only by the files that instantiate it for a kind of
// stream.
#pragma once
#include "server/kivs_drogon_server_session.h"

namespace kivshost {

template <class Derived>
void SessionBase<Derived>::writeStream(const std::shared_ptr<StreamedBody> &body, bool head)
{
    auto sp = self().shared_from_this();
    std::weak_ptr<Derived> weak = sp;
    auto executor = self().stream().get_executor();
    body->stream->setBackgroundRunner(
        [](std::function<void()> work) { return KivsDrogonApp::instance().runOnWorker(std::move(work)); });
    body->stream->connectionCut()->attach([weak, executor] {
        asio::post(executor, [weak] {
            if (auto s = weak.lock())
                s->cutConnection();
        });
    });
    beast::get_lowest_layer(self().stream())
        .expires_after(std::chrono::seconds(m_app.settings.writeTimeoutSeconds));
    http::async_write_header(self().stream(), body->serializer, [sp, body, head](beast::error_code ec, std::size_t) {
        if (ec || head)
            return sp->endStream(body);
        sp->writeStreamBlock(body);
    });
}

template <class Derived>
void SessionBase<Derived>::writeStreamBlock(const std::shared_ptr<StreamedBody> &body)
{
    auto sp = self().shared_from_this();
    qint64 n = body->stream->read(body->block.data(), qint64(body->block.size()));
    if (body->length >= 0)
        n = std::min(n, body->length - body->sent);
    beast::get_lowest_layer(self().stream())
        .expires_after(std::chrono::seconds(m_app.settings.writeTimeoutSeconds));
    if (n <= 0)
        return writeStreamEnd(body);
    body->sent += n;
    body->response.body().data = body->block.data();
    body->response.body().size = static_cast<std::size_t>(n);
    body->response.body().more = true;
    http::async_write(self().stream(), body->serializer, [sp, body](beast::error_code ec, std::size_t) {
        if (ec == http::error::need_buffer)
            ec = {};
        if (ec)
            return sp->endStream(body);
        sp->writeStreamBlock(body);
    });
}

template <class Derived>
void SessionBase<Derived>::writeStreamEnd(const std::shared_ptr<StreamedBody> &body)
{
    body->ended = true;
    if (body->length >= 0 && body->sent < body->length) {
        // Ended short (the stream was revoked, or its file failed): only a broken connection can
        // say so, and it is reset as a cut is, so what the socket still holds for the peer is
        // dropped instead of delivered as though the body went on.
        self().cutConnection();
        return endStream(body);
    }
    auto sp = self().shared_from_this();
    body->response.body().data = nullptr;
    body->response.body().more = false;
    http::async_write(self().stream(), body->serializer,
                      [sp, body](beast::error_code, std::size_t) { sp->endStream(body); });
}

template <class Derived>
void SessionBase<Derived>::endStream(const std::shared_ptr<StreamedBody> &body)
{
    body->stream->connectionCut()->detach();
    if (!body->ended) {
        body->ended = true;
        body->stream->stop();
    }
    close();
}

} // namespace kivshost
