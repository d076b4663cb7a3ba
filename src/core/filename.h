// File names made from outside text: the cleaner every such name passes through, the reader of
// Content-Disposition headers, the namers from an address and from a server's first answer,
// the numbering of a taken name, and the generic-name test.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace qlm::core {

// A safe Windows file name, never empty ("download" when nothing usable is left).
std::string SanitizeFileName(std::string_view name);
std::string latin1ToUTF8(std::string_view text);
// Lower-case parameter name -> value of a Content-Disposition value; the first of a name wins.
std::map<std::string, std::string> splitDispositionParams(std::string_view value);
std::string decodeRFC5987(std::string_view value);
// The file name a Content-Disposition value carries, or empty.
std::string ParseContentDisposition(std::string_view value);
// The bare MIME type of a Content-Type value, lower case.
std::string cleanMime(std::string_view contentType);
// A safe name from an address alone.
std::string NameFromURL(std::string_view address);
// The name from a server's first answer.
std::string PickFileName(std::string_view disposition, std::string_view finalURL,
                         std::string_view contentType);
// The name, or the first "stem (k)ext" for which taken() answers no, or a random fallback.
std::string uniqueName(const std::string& name,
                       const std::function<bool(const std::string&)>& taken);
// The same, where knownTaken(k) may answer that candidate k is taken without asking taken();
// an answer of no leaves the candidate to taken().
std::string uniqueName(const std::string& name,
                       const std::function<bool(const std::string&)>& taken,
                       const std::function<bool(int)>& knownTaken);
// The stem and extension that the numbered candidates "stem (k)ext" of a name are made of.
std::pair<std::string, std::string> numberedParts(const std::string& name);
// Size in bytes, or -1 when the file's information cannot be read.
int64_t fileSize(const std::string& path);
// Whether the name's stem is one of the generic words a page title should replace.
bool looksGeneric(std::string_view name);

// The extension of a name with its dot: from the last "." that no "/" or "\" follows; empty
// when there is none.
std::string extOf(std::string_view name);

}  // namespace qlm::core

namespace qlm::core {
// The video-tool name without extension: the title when it has any non-blank character, else
// the host followed by " video", sanitised.
std::string videoBaseName(std::string_view title, std::string_view host);
}  // namespace qlm::core
