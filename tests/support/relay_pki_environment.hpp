#pragma once
// A test program's relay certificates: one authority made at start-up and trusted by every TLS
// context of the process (SSL_CERT_FILE is set before any thread starts), and a relay certificate
// for "localhost" that it signed. Include it in one source file of a test program.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/relay_fixture.hpp"

namespace nimbrel::testing {

struct TrustedRelayPki {
    TestPki pki;
    TestPki::Leaf relay;
    TrustedRelayPki() {
        pki.makeCA("trusted-ca");
        relay = pki.issue("trusted-ca", "relay", "localhost", {"DNS:localhost"});
    }
};

inline TrustedRelayPki* gRelayPki = nullptr;

class TrustedRelayPkiEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        gRelayPki = new TrustedRelayPki();
        ::setenv("SSL_CERT_FILE", (gRelayPki->pki.dir() / "trusted-ca.pem").c_str(), 1);
    }
    void TearDown() override {
        delete gRelayPki;
        gRelayPki = nullptr;
    }
};

[[maybe_unused]] inline auto* const kTrustedRelayPkiEnvironment =
    ::testing::AddGlobalTestEnvironment(new TrustedRelayPkiEnvironment);

}  // namespace nimbrel::testing
