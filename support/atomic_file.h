#pragma once
// Small state files that a crash or a power cut never leaves torn: the new content goes to a temporary
// name beside the file, is flushed, and replaces the file by a rename, which is itself made durable.
#include <cstdint>
#include <string_view>

// Returns 0 or the Win32 code of the step that failed (the file then keeps its previous content).
uint32_t writeFileAtomically(std::u16string_view path, std::string_view bytes);
