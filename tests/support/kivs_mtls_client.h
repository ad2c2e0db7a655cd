// This node's side of an mTLS exchange with one peer, for tests that call a peer over TLS: its
// certificate and key written below `dir`, the test authority's chain as the trusted CA, and the
// peer allowed and known by its certificate's subject.
#pragma once
#include "support/kivs_test_pki.h"
#include "support/kivs_test_support.h"

#include "base/kivs_config.h"

#include <gtest/gtest.h>

namespace kivstest {

inline void configureMtlsClient(KivsConfig &cfg, const TempDir &dir, const TestPki &pki, const TestCertificate &self,
                                const QString &peerId, const TestCertificate &peer)
{
    EXPECT_TRUE(writeBytes(dir.file("node.pem"), self.pem()));
    EXPECT_TRUE(writeBytes(dir.file("node.key"), self.keyPem()));
    EXPECT_TRUE(writeBytes(dir.file("ca.pem"), pki.chainPem()));
    cfg.nodeAuth.mode = KivsNodeAuthMode::Mtls;
    cfg.nodeAuth.trustedCaPath = dir.file("ca.pem");
    cfg.nodeAuth.clientCertificatePath = dir.file("node.pem");
    cfg.nodeAuth.clientPrivateKeyPath = dir.file("node.key");
    cfg.nodeAuth.allowedPeers = {peerId};
    cfg.nodeAuth.peerCertificateSubjects.insert(peerId, peer.subjectRfc2253());
}

} // namespace kivstest
