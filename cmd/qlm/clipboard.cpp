#include "qlm/clipboard.h"

#include "plat/plat.h"

namespace qlm::shell {

void watchClipboard(api::Server& server, const util::Done& done, std::chrono::milliseconds every) {
  uint32_t last = plat::ClipboardSeq();
  while (!done.wait_for(every)) {
    uint32_t seq = plat::ClipboardSeq();
    if (seq == last) continue;
    last = seq;
    auto text = plat::ClipboardRead();
    if (!text || text->empty()) continue;
    std::string candidate = server.ClipboardCandidate(*text);
    // An address that cannot be added from the clipboard is dropped silently.
    if (!candidate.empty()) (void)server.PromptAdd(candidate);
  }
}

}  // namespace qlm::shell
