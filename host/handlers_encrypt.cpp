#include <cstring>
#include <string>
#include <vector>

#include "base64.h"
#include "crypto.h"
#include "handlers.h"
#include "request_checks.h"

namespace kelvra {

namespace {

constexpr size_t kMaxRecipients = 64;

struct Algorithm {
    const char* name;
    const char* oid;
};
// The first is the default.
constexpr Algorithm kAlgorithms[] = {
    {"gost28147", csp::szOID_CP_GOST_28147},
    {"kuznyechik", csp::szOID_KUZNYECHIK_CTR_ACPKM_OMAC},
};

// The content-encryption OID the request names, or null when it names none we know.
const char* algorithmOid(const json& request) {
    auto member = request.find("algorithm");
    if (member == request.end()) return kAlgorithms[0].oid;
    if (!member->is_string()) return nullptr;
    for (const Algorithm& a : kAlgorithms)
        if (member->get_ref<const std::string&>() == a.name) return a.oid;
    return nullptr;
}

// 1 to 64 Base64 texts; the CSP is asked only about well-formed ones.
const char* readRecipients(const json& list, std::vector<const std::string*>& out) {
    if (!list.is_array() || list.size() > kMaxRecipients) return "ERR_INVALID_RECIPIENT";
    for (const json& item : list) {
        if (!item.is_string()) return "ERR_INVALID_RECIPIENT";
        const auto& text = item.get_ref<const std::string&>();
        if (text.empty() || base64_blank(text) || !base64_well_formed(text)) return "ERR_INVALID_RECIPIENT";
        out.push_back(&text);
    }
    return nullptr;
}

}  // namespace

json handleEncrypt(json& request) {
    // All presence tests first, as for the other requests.
    if (!request.is_object() || !request.contains("data")) return errorReply("ERR_MISSING_DATA");
    auto recipients = request.find("recipients");
    if (recipients == request.end() || (recipients->is_array() && recipients->empty()))
        return errorReply("ERR_MISSING_RECIPIENTS");
    return checkThenCall(request, checks::encrypt, [&](std::string& data) {
        std::vector<const std::string*> certs;
        if (const char* error = readRecipients(*recipients, certs)) return errorReply(error);
        const char* oid = algorithmOid(request);
        if (oid == nullptr) return errorReply("ERR_INVALID_ALGORITHM");
        return crypto.Encrypt(std::move(data), certs, oid);
    });
}

json handleDecrypt(json& request) {
    return checkThenCall(request, checks::decrypt,
                         [](std::string&& pin, const std::string& container, std::string& data) {
                             return crypto.Decrypt(container, std::move(pin), std::move(data));
                         });
}

}  // namespace kelvra
