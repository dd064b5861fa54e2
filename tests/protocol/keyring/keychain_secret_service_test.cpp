/*
 * Checks KeychainStore against a live Secret Service instead of a fake. The suite first stores and
 * clears a throwaway probe item and leaves the outcome in `reachable`; before each test SetUp
 * reads that string and skips the test if it holds an error text. The tests share one `keyring`
 * object and write real items, so each test removes what it stored. Some items are planted through
 * `secrets::store` directly, which sets up states that KeychainStore must then cope with.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/crypto/crypto.hpp"
#include "platform/secrets/secret_service.hpp"
#include "protocol/keychain_store.hpp"

using namespace nimbrel::protocol;
namespace crypto = nimbrel::platform::crypto;
namespace secrets = nimbrel::platform::secrets;

namespace {

std::string reachable;  // empty when the Secret Service answers, else why not
secrets::SecretServiceStore keyring;

class KeychainSecretServiceTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        try {
            secrets::store("com.nimbrel.test.probe", "probe", "probe",
                           std::vector<std::uint8_t>{1});
            secrets::clear("com.nimbrel.test.probe", "probe");
            reachable.clear();
        } catch (const std::exception& e) {
            reachable = e.what();
        }
    }
    void SetUp() override {
        if (!reachable.empty())
            GTEST_SKIP() << "no Secret Service to test against (gnome-keyring-daemon on a private "
                            "D-Bus session could not be reached): "
                         << reachable;
    }
};

// Turns an expected KeychainError into its case so that tests can compare it. Any other exception
// type passes through and fails the test by itself. If nothing is thrown, the recorded failure
// decides the result and the returned case is only a filler.
template <class F>
KeychainError::Case keychainErrorOf(F&& f) {
    try {
        f();
    } catch (const KeychainError& e) {
        return e.kind;
    }
    ADD_FAILURE() << "no KeychainError thrown";
    return KeychainError::Case::unexpectedData;
}

}  // namespace

TEST_F(KeychainSecretServiceTest, MissingItem) {
    EXPECT_EQ(keychainErrorOf([] { KeychainStore::load("absent.label", keyring); }),
              KeychainError::Case::itemNotFound);
    // Deleting is idempotent: an absent label is no error here, while load reports it as
    // itemNotFound.
    EXPECT_NO_THROW(KeychainStore::deleteItem("absent.label", keyring));
}

TEST_F(KeychainSecretServiceTest, SaveLoadReplaceDelete) {
    const PrivateKey first = crypto::x25519::generatePrivateKey();
    const PrivateKey second = crypto::x25519::generatePrivateKey();
    KeychainStore::save(first, "com.nimbrel.host.static", keyring);
    EXPECT_EQ(KeychainStore::load("com.nimbrel.host.static", keyring).raw(), first.raw());
    // Saving under a label in use must replace the item, so the next load gives the second key and
    // a single delete leaves nothing behind.
    KeychainStore::save(second, "com.nimbrel.host.static", keyring);
    EXPECT_EQ(KeychainStore::load("com.nimbrel.host.static", keyring).raw(), second.raw());
    // the account is the label itself, not its file-safe form
    EXPECT_EQ(keychainErrorOf([] { KeychainStore::load("com_nimbrel_host_static", keyring); }),
              KeychainError::Case::itemNotFound);
    KeychainStore::deleteItem("com.nimbrel.host.static", keyring);
    EXPECT_EQ(keychainErrorOf([] { KeychainStore::load("com.nimbrel.host.static", keyring); }),
              KeychainError::Case::itemNotFound);
}

TEST_F(KeychainSecretServiceTest, StoredDataThatIsNoKey) {
    // 31 bytes are one short of a 32-byte key. The item itself is found, so load fails with
    // CryptoError and not with a KeychainError case.
    secrets::store(KeychainStore::kStaticKeyService, "short", "x",
                   std::vector<std::uint8_t>(31, 7));
    EXPECT_THROW(KeychainStore::load("short", keyring), crypto::CryptoError);
    KeychainStore::deleteItem("short", keyring);
}

TEST_F(KeychainSecretServiceTest, DeletePeerAlsoRemovesThePeerItem) {
    const std::filesystem::path folder = std::filesystem::path(std::getenv("HOME")) / "store";
    const PublicKey key = crypto::x25519::publicKey(crypto::x25519::generatePrivateKey());
    KeychainStore::savePeer(key, "peer1", folder);
    // savePeer gets no keyring here, so both keyring items are planted by hand; peer2 has an item
    // but no file.
    secrets::store(KeychainStore::kPeerKeyService, "peer1", "x", key);
    secrets::store(KeychainStore::kPeerKeyService, "peer2", "x", key);
    KeychainStore::deletePeer("peer1", folder, &keyring);
    EXPECT_FALSE(secrets::lookup(KeychainStore::kPeerKeyService, "peer1"));
    EXPECT_TRUE(secrets::lookup(KeychainStore::kPeerKeyService, "peer2"));
    EXPECT_TRUE(KeychainStore::loadAllPeers(folder).empty());
    // no file, the item still goes
    KeychainStore::deletePeer("peer2", folder, &keyring);
    EXPECT_FALSE(secrets::lookup(KeychainStore::kPeerKeyService, "peer2"));
}
