#pragma once
// Process set-up, the firewall rule and the per-boot machine identifier.
#include <cstdint>
#include <string>
#include <string_view>

// Paths, counter frequency, thread-naming lookup, temporary folder, completion port, locale, DPI
// awareness and GDI+. Throws the last-error code when the completion port cannot be created.
void prepareProcess();
// Ends what prepareProcess started that the entry hands back last (GDI+).
void shutdownGdiplus();
// An inbound allow rule for the program in the Windows Firewall; always false on Linux, which has no
// per-program rules. Empty arguments stand for the executable's file name and full path.
bool addFirewallRule(std::u16string_view ruleName, std::u16string_view applicationPath);

// The per-boot identifier in GUID form (36 upper-case characters), made on the first call since boot;
// empty when it can be neither read nor stored. Kept in the volatile registry key
// HKLM\SYSTEM\_Volatile on Windows and in /run/OrxUpdater on Linux (a tmpfs, emptied at boot).
std::u16string machineIdentifier();
#ifndef _WIN32
// The same, kept in the file "_UniqueId" of the given folder, which is made when missing.
std::u16string machineIdentifier(std::u16string_view folder);
#endif

// The 36-character form of a GUID's four fields.
std::u16string formatIdentifier(uint32_t data1, uint16_t data2, uint16_t data3, const uint8_t (&data4)[8]);
