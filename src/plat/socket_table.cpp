// The reader of Linux's socket tables, shared by the Linux owner check of loopback connections
// and by the Windows build running under wine, whose own connection table names no owners.
// The tables print each address as the 32-bit words it occupies in memory, each word as one
// hexadecimal number, so the words of an address read the same way compare equal.
#include <cstring>
#include <sstream>
#include <string>

#include "plat/plat_internal.h"

namespace qlm::plat {

namespace {

// One end of a connection as a table row prints it. Only the first count words are filled and
// compared.
struct TableEnd {
  uint32_t words[4] = {0, 0, 0, 0};
  int count = 0;  // 1 for tcp, 4 for tcp6
  uint16_t port = 0;
};

// Reads one to eight hexadecimal digits of either case; the cap of eight keeps the shifts within
// 32 bits. Empty text or any other character yields nothing.
std::optional<uint32_t> hexNumber(std::string_view s) {
  if (s.empty() || s.size() > 8) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    int d = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                     : -1;
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  return v;
}

// Splits address and port at the colon: "0100007F:1F90" gives count 1, the word 0x0100007F and
// port 8080. The address must have exactly 8 or 32 digits, so that it cuts evenly into words.
std::optional<TableEnd> parseEnd(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view addr = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if ((addr.size() != 8 && addr.size() != 32) || port.empty() || port.size() > 4) {
    return std::nullopt;
  }
  TableEnd end;
  end.count = static_cast<int>(addr.size() / 8);
  for (int i = 0; i < end.count; i++) {
    auto w = hexNumber(addr.substr(i * 8, 8));
    if (!w) return std::nullopt;
    end.words[i] = *w;
  }
  auto p = hexNumber(port);
  if (!p) return std::nullopt;
  end.port = static_cast<uint16_t>(*p);
  return end;
}

bool sameAddress(const TableEnd& end, const IPv4& v4) {
  uint8_t bytes[16] = {};
  if (end.count == 1) {
    std::memcpy(bytes, v4.data(), 4);
  } else {
    // In a tcp6 row an IPv4 address takes its mapped form, ::ffff:a.b.c.d: ten zero bytes, two of
    // 0xff, then the address.
    bytes[10] = 0xff;
    bytes[11] = 0xff;
    std::memcpy(bytes + 12, v4.data(), 4);
  }
  uint32_t words[4];
  std::memcpy(words, bytes, sizeof words);
  for (int i = 0; i < end.count; i++) {
    if (end.words[i] != words[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<IPv4> parseIPv4(std::string_view text) {
  IPv4 out{};
  for (int i = 0; i < 4; ++i) {
    size_t dot = text.find('.');
    // The first three parts need a dot after them and the last must have none: "1.2.3" fails at
    // the third part, "1.2.3.4.5" at the fourth.
    if ((i < 3) != (dot != std::string_view::npos)) return std::nullopt;
    std::string_view part = text.substr(0, dot);
    if (part.empty() || part.size() > 3) return std::nullopt;
    unsigned v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 255) return std::nullopt;
    out[i] = static_cast<uint8_t>(v);
    text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
  }
  return out;
}

// Both ends of a loopback connection can have a row. Requiring the client as the local end and the
// server as the remote one picks the client's row, whose uid is the answer.
std::optional<uint32_t> socketTableOwner(std::string_view table, const IPv4& client,
                                         uint16_t clientPort, const IPv4& server,
                                         uint16_t serverPort) {
  std::istringstream in{std::string(table)};
  std::string line;
  std::getline(in, line);  // the column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) {
      continue;
    }
    auto l = parseEnd(local);
    auto r = parseEnd(remote);
    if (!l || !r) continue;
    if (l->port != clientPort || r->port != serverPort) continue;
    if (!sameAddress(*l, client) || !sameAddress(*r, server)) continue;
    std::string_view u = uid;
    // The row has already matched, so a bad uid ends the search. Ten digits hold 4294967295 and
    // cannot overflow the 64-bit sum.
    if (u.empty() || u.size() > 10 || u.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    uint64_t v = 0;
    for (char c : u) v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(v);
  }
  return std::nullopt;
}

// Returns the second number of the first "Uid:" line, the effective uid: "Uid: 1000 1001" gives
// 1001.
std::optional<uint32_t> statusUid(std::string_view status) {
  std::istringstream in{std::string(status)};
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    uint64_t real = 0, effective = 0;
    if (!(fields >> real >> effective) || effective > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(effective);
  }
  return std::nullopt;
}

}  // namespace qlm::plat
