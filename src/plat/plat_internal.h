// Pieces of the platform layer that every system shares and that the implementations call: the
// choice of the app-window browser, its arguments, the picker command's answer, and the protected
// secret forms of each system.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plat/plat.h"

namespace qlm::plat {

// The browser for app windows among the detected ones: the preferred ID when it is installed and
// Chromium-based; else the default browser when it is one of edge, chrome, brave, vivaldi; else
// the first of those present in that order; else the first Chromium-based one. None when no
// Chromium-based browser is installed.
std::optional<Browser> pickAppBrowser(const std::vector<Browser>& browsers,
                                      const std::string& preferred);

// The arguments of an app window: "--app=" and the address, and the two window sizes when both
// are at least 1.
std::vector<std::string> appWindowArgs(const std::string& address, int width, int height);

// The folder in a picker's output: its first line, trimmed; nothing when that is empty.
std::optional<std::string> pickerAnswer(std::string_view output);

// Implemented per system: the protected form of this system and its reader.
std::string protect_native(std::string_view secret);
std::optional<std::string> unprotect_native(std::string_view stored);

// Linux's socket tables (/proc/net/tcp and tcp6, read on Linux and, under wine, through drive Z:):
// the owning user of the socket whose local end is the client's and whose remote end is the
// server's, both IPv4 (a dual-stack client socket appears in tcp6 with the mapped address).
using IPv4 = std::array<uint8_t, 4>;
std::optional<IPv4> parseIPv4(std::string_view text);
std::optional<uint32_t> socketTableOwner(std::string_view table, const IPv4& client,
                                         uint16_t clientPort, const IPv4& server,
                                         uint16_t serverPort);
// The effective user in the text of /proc/<pid>/status.
std::optional<uint32_t> statusUid(std::string_view status);

#if defined(__linux__)
// The same owner, asked of the kernel for the one socket (sock_diag), in the table of the given
// family (AF_INET, or AF_INET6 for a dual-stack socket). Nothing when the kernel knows no such
// socket or cannot be asked.
std::optional<uint32_t> socketDiagOwner(int family, const IPv4& client, uint16_t clientPort,
                                        const IPv4& server, uint16_t serverPort);
#endif

}  // namespace qlm::plat
