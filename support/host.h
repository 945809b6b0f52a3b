#pragma once
// Process set-up, the firewall rule and the per-boot machine identifier.
#include <string>
#include <string_view>

// Paths, counter frequency, thread-naming lookup, temporary folder, completion port, locale, DPI
// awareness and GDI+. Throws the last-error code when the completion port cannot be created.
void prepareProcess();
// Ends what prepareProcess started that the entry hands back last (GDI+).
void shutdownGdiplus();
bool addFirewallRule(std::u16string_view ruleName, std::u16string_view applicationPath);
std::u16string machineIdentifier();
