// Wipes the "pin" member of a request once the scope that handled the request ends, whether
// it was answered or threw.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "wipe.h"

namespace kelvra {

class RequestPinWipe {
public:
    explicit RequestPinWipe(nlohmann::json& request) : request_(request) {}
    ~RequestPinWipe() {
        if (!request_.is_object()) return;
        auto pin = request_.find("pin");
        if (pin != request_.end() && pin->is_string()) secure_wipe(pin->get_ref<std::string&>());
    }
    RequestPinWipe(const RequestPinWipe&) = delete;
    RequestPinWipe& operator=(const RequestPinWipe&) = delete;

private:
    nlohmann::json& request_;
};

}  // namespace kelvra
