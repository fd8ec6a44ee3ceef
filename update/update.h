#pragma once

#include <string>

#include <nlohmann/json.hpp>

using json = nlohmann::json;

json handleUpdate();
std::string getHostVersion();
