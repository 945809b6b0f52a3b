#pragma once
// Small state files that a crash or a power cut never leaves torn: the new content goes to a temporary
// name beside the file, is flushed, and replaces the file by a rename, which is itself made durable.
#include <cstdint>
#include <string_view>

// Returns 0 or the Win32 code of the step that failed (the file then keeps its previous content).
// readableByAll: on POSIX the file is made readable by every user whatever the umask (a file that a
// service of another user reads); Windows files inherit their folder's access.
uint32_t writeFileAtomically(std::u16string_view path, std::string_view bytes, bool readableByAll = false);
