#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

using json = nlohmann::json;

// The "update" request: check the signed manifest and install a newer release over the
// running executable. Type errors in the manifest propagate to the loop.
json handleUpdate();
std::string getHostVersion();
// (platform word, processor word), e.g. ("linux", "arm").
std::pair<std::string, std::string> getPlatformAndArch();
// Absolute path of the running executable, "" when it cannot be read in full.
std::string getCurrentExecutablePath();

// Runs curl -fsSL -o outputPath -- url; true when it exits with status 0.
bool downloadFile(const std::string& url, const std::string& outputPath);
// True for an ELF or Mach-O head that does not look like an HTTP error page.
bool isValidExecutableFile(const std::string& path);
// Writes `bytes` over `target`, keeping target + ".backup" until the new file is complete.
bool installVerifiedData(const std::vector<unsigned char>& bytes, const std::string& target);
// Whole file, or empty when it cannot be opened.
std::string readFileToString(const std::string& path);
std::vector<unsigned char> readFileToBytes(const std::string& path);
