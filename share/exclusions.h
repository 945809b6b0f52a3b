#pragma once
// The "exclude" entries of OrxShare's settings: relative paths of files or folders never shared.
#include <optional>
#include <string>
#include <string_view>

// An entry as the hasher lists paths: "\" read as "/", a leading "/" or "./" taken as the shared
// folder, "." parts dropped and ".." parts resolved. Nothing when the entry names no path below the
// folder (empty, a drive, or climbing out of it).
std::optional<std::u16string> normalizedExclusion(std::u16string_view entry);

// Whether a relative path is folder itself or lies below it, compared the way the system compares
// names: without regard to case on Windows, exactly elsewhere.
bool isPathOrBelow(std::u16string_view path, std::u16string_view folder);
