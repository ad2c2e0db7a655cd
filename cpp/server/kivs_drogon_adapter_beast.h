// The framework side of the adapter: the server host hands a parsed Beast request and the facts
// of its connection in, and writes the Beast response it gets back. Include this only where the
// framework is needed (each file that includes Beast is slow to compile).
#pragma once
#include "base/kivs_drogon_adapter.h"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

using KivsBeastRequest = boost::beast::http::request<boost::beast::http::string_body>;
using KivsBeastResponse = boost::beast::http::response<boost::beast::http::string_body>;

// Facts of the connection the request arrived on.
struct KivsDrogonConnectionFacts {
    QString peerAddress;         // direct TCP peer, e.g. endpoint.address().to_string()
    QString tlsPeerFingerprint;  // hex SHA-256 of the peer certificate; empty without one
};

KivsDrogonRequest kivsDrogonRequestFromBeast(const KivsBeastRequest &request,
                                             const KivsDrogonConnectionFacts &connection);

// Shorthands for handlers that only need the records.
KivsHttpRequestMeta kivsDrogonRequestMeta(const KivsBeastRequest &request,
                                          const KivsDrogonConnectionFacts &connection);
KivsHttpRequest kivsDrogonHttpRequest(const KivsBeastRequest &request,
                                      const KivsDrogonConnectionFacts &connection);

// The Beast response for `response`, answering a request of HTTP `version` (11 for 1.1), with
// Content-Length set from the body.
KivsBeastResponse kivsDrogonBeastResponse(const KivsDrogonResponse &response, unsigned version,
                                          bool keepAlive);
// The same for a response record (through kivsDrogonResponse, so its Content-Type rule holds).
KivsBeastResponse kivsDrogonBeastResponse(const KivsHttpResponse &response, unsigned version,
                                          bool keepAlive);
