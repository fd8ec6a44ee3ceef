// Error rows that no real input reaches, through the soft CSP's fault injection
// (SOFTCSP_FAULT="EntryPoint:code[:n]", n = only the n-th call of that entry point).
#include <gtest/gtest.h>

#include "expected_reply.h"
#include "verify_support.h"

using testsupport::errorObject;

namespace {

using nlohmann::json;
using verifytest::b64;
using verifytest::by;

constexpr const char* kCode = "0x80090005";  // NTE_BAD_DATA

class InjectedFaults : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new verifytest::ScratchDir;
        a = verifytest::makeOsslSigner(*dir, "Fault A");
        b = verifytest::makeOsslSigner(*dir, "Fault B");
        old = verifytest::makeOsslSigner(*dir, "Fault 2001", "gost2001");
        content = "content of the fault rows";
        verifytest::writeFile(dir->file("content"), content);
        one = cms(by(a));
        two = cms(by(a) + by(b));
        attached = cms("-nodetach " + by(a));
        cades = cms("-cades " + by(a));
        hash = verifytest::digest(*dir, "md_gost12_256", content);
        raw2012 = rawSign(a, "md_gost12_256");
        raw2001 = rawSign(old, "md_gost94");
        text = verifytest::cspText(csp::NTE_BAD_DATA);
    }
    static void TearDownTestSuite() { delete dir; }

    static std::string cms(const std::string& options) { return verifytest::opensslCms(*dir, options); }
    static std::string rawSign(const verifytest::OsslSigner& s, const std::string& md) {
        std::string sig;
        if (!verifytest::sh(
                "openssl dgst -engine gost -" + md + " -sign '" + s.key + "' -binary " + dir->file("content"), &sig)) {
            throw std::runtime_error("openssl dgst");
        }
        return verifytest::reversed(sig);
    }

    static verifytest::ScratchDir* dir;
    static verifytest::OsslSigner a, b, old;
    static std::string content, one, two, attached, cades, hash, raw2012, raw2001, text;
};
verifytest::ScratchDir* InjectedFaults::dir;
verifytest::OsslSigner InjectedFaults::a, InjectedFaults::b, InjectedFaults::old;
std::string InjectedFaults::content, InjectedFaults::one, InjectedFaults::two, InjectedFaults::attached,
    InjectedFaults::cades, InjectedFaults::hash, InjectedFaults::raw2012, InjectedFaults::raw2001, InjectedFaults::text;

struct Row {
    std::string fault;
    json request;
    json expected;
};

void runRows(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fault + " " + row.request.value("type", ""));
        EXPECT_EQ(verifytest::ask(row.request, {{"SOFTCSP_FAULT", row.fault}}).body, row.expected.dump());
    }
}

json ok(const json& data) { return {{"data", data}, {"success", true}}; }
json okSigners(std::vector<json> signers) { return ok(json(std::move(signers))); }
std::string at(const char* entry, int n = 0) {
    return std::string(entry) + ":" + kCode + (n ? ":" + std::to_string(n) : "");
}

TEST_F(InjectedFaults, CmsWholeOperationAndSignerRows) {
    json detached = {{"type", "verify-sign"}, {"data", b64(content)}, {"signature", b64(one)}};
    json detachedTwo = {{"type", "verify-sign"}, {"data", b64(content)}, {"signature", b64(two)}};
    json att = {{"type", "verify-attached-sign"}, {"data", b64(attached)}};
    auto signer = [&](const char* code, bool withCert) {
        json o = {{"error", code}, {"index", 0}, {"message", text}, {"valid", false}};
        if (withCert) o["cert"] = b64(a.certDer);
        return o;
    };
    // CryptMsgGetParam calls in order: certificate count, each certificate's size and bytes,
    // signer count, then each signer's identifier size and bytes.
    runRows({
        {at("CryptMsgOpenToDecode"), detached, errorObject("ERR_MSG_OPEN", text)},
        {at("CryptMsgUpdate", 1), detached, errorObject("ERR_MSG_UPDATE", text)},
        {at("CryptMsgUpdate", 2), detached, errorObject("ERR_MSG_UPDATE", text)},
        {at("CryptMsgGetParam", 1), detached, errorObject("ERR_GET_CERT_COUNT", text)},
        {at("CertOpenStore"), detached, errorObject("ERR_CERT_STORE_OPEN", text)},
        {at("CryptMsgGetParam", 2), detached, errorObject("ERR_GET_CERT_PARAM", text)},
        {at("CryptMsgGetParam", 3), detached, errorObject("ERR_GET_CERT_PARAM", text)},
        {at("CertCreateCertificateContext"), detached, errorObject("ERR_CREATE_CERT_CONTEXT", text)},
        {at("CertAddCertificateContextToStore"), detached, errorObject("ERR_ADD_CERT_TO_STORE", text)},
        {at("CryptMsgGetParam", 4), detached, errorObject("ERR_SIGNER_COUNT", text)},
        {at("CryptMsgGetParam", 5), detached, okSigners({signer("ERR_GET_SIGNER_CERT_ID", false)})},
        {at("CryptMsgGetParam", 6), detached, okSigners({signer("ERR_GET_SIGNER_CERT_ID", false)})},
        {at("CertFindCertificateInStore"), detached, okSigners({signer("ERR_CERT_NOT_FOUND", false)})},
        {at("CryptMsgControl"), detached, okSigners({signer("ERR_VERIFY_SIGNATURE", true)})},
        // A failed signer does not stop the next one.
        {at("CryptMsgGetParam", 7), detachedTwo,
         okSigners({signer("ERR_GET_SIGNER_CERT_ID", false), verifytest::good(b.certDer, 1)})},
        {at("CryptMsgControl", 1), detachedTwo,
         okSigners({signer("ERR_VERIFY_SIGNATURE", true), verifytest::good(b.certDer, 1)})},
        // The attached form feeds one update only.
        {at("CryptMsgUpdate", 1), att, errorObject("ERR_MSG_UPDATE", text)},
        {at("CryptMsgUpdate", 2), att, okSigners({verifytest::good(a.certDer, 0)})},
        {at("CertAddCertificateContextToStore"), att, errorObject("ERR_ADD_CERT_TO_STORE", text)},
    });
}

TEST_F(InjectedFaults, HashSignatureRowsCarryNoMessage) {
    json request = {{"type", "verify-hash"}, {"data", verifytest::hexLower(hash)}, {"signature", b64(cades)}};
    runRows({
        {at("CryptAcquireContextA"), request, errorObject("ERR_CSP_INIT")},
        {at("CryptMsgOpenToDecode"), request, errorObject("ERR_MSG_OPEN")},
        {at("CryptMsgUpdate"), request, errorObject("ERR_MSG_UPDATE")},
        {at("CryptMsgGetParam"), request, errorObject("ERR_SIGNER_COUNT")},
    });
}

TEST_F(InjectedFaults, RawSignatureRows) {
    auto request = [&](const verifytest::OsslSigner& s, const std::string& sig) {
        return json{{"type", "verify-simple-sign"},
                    {"certificate", b64(s.certDer)},
                    {"data", b64(content)},
                    {"signature", b64(sig)}};
    };
    json r2012 = request(a, raw2012), r2001 = request(old, raw2001);
    runRows({
        {at("CertCreateCertificateContext"), r2012, errorObject("ERR_INVALID_CERTIFICATE", text)},
        {at("CryptAcquireContextA"), r2012, errorObject("ERR_CSP_INIT", text)},
        {at("CryptImportPublicKeyInfo"), r2012, errorObject("ERR_IMPORT_PUBLIC_KEY", text)},
        {at("CryptCreateHash"), r2012, errorObject("ERR_CREATE_HASH", text)},
        // Only a GOST R 34.10-2001 key has its hash parameter set chosen.
        {at("CryptSetHashParam"), r2001, errorObject("ERR_SET_HASH_PARAM", text)},
        {at("CryptSetHashParam"), r2012, ok(json::object())},
        {at("CryptHashData"), r2001, errorObject("ERR_HASH_DATA", text)},
        {at("CryptVerifySignatureA"), r2012, errorObject("ERR_VERIFY_SIGNATURE", text)},
        {"", r2001, ok(json::object())},
    });
}

TEST_F(InjectedFaults, CertificateRowsCarryNoMessage) {
    json request = {{"type", "verify-certificate"}, {"data", b64(a.certDer)}};
    runRows({
        {at("CertCreateCertificateContext"), request, errorObject("ERR_INVALID_CERTIFICATE")},
        {at("CertGetCertificateChain"), request, errorObject("ERR_CERT_CHAIN_ENGINE")},
    });
}

}  // namespace
