/*
 * Carries the Windows side of host setup: the process locale, DPI awareness, GDI+ startup and
 * shutdown, an inbound firewall allow rule for a program, and an identifier kept in a volatile
 * machine registry key. The firewall path runs from addFirewallRule, which joins COM on the
 * calling thread, to replaceRule, which takes the policy's rule collection, removes every rule of
 * the name and adds a fresh one. machineIdentifier opens or creates the key and returns the stored
 * value, or has createIdentifier make and store a new one. startGdiplus and shutdownGdiplus share
 * GdiplusToken, so shutdown must follow startup.
 */
#include <windows.h>

#include <objbase.h>
#include <objidl.h>

// GDI+ needs the COM declarations above.
#include <gdiplus.h>
#include <netfw.h>
#include <rpc.h>

#include <clocale>
#include <optional>
#include <string>

#include "support/files.h"
#include "support/host.h"
#include "support/host_native.h"
#include "support/wide.h"

namespace {

using SetProcessDpiAwarenessCall = HRESULT(WINAPI*)(int awareness);

constexpr int kPerMonitorDpiAware = 2;
constexpr HRESULT kAccessDenied = static_cast<HRESULT>(0x80070005);
constexpr HRESULT kChangedMode = static_cast<HRESULT>(0x80010106);
constexpr DWORD kAnyServer = 23;  // in-process, in-process handler, local and remote servers

constexpr GUID kFirewallPolicyClass = {0xE2B3C97F, 0x6AE1, 0x41AC, {0x81, 0x7A, 0xF6, 0xF9, 0x21, 0x66, 0xD7, 0xDD}};
constexpr GUID kFirewallPolicyInterface = {
    0x98325047, 0xC671, 0x4174, {0x8D, 0x81, 0xDE, 0xFC, 0xD3, 0xF0, 0x31, 0x86}};
constexpr GUID kFirewallRuleClass = {0x2C5BC43E, 0x3369, 0x4C33, {0xAB, 0x0C, 0xBE, 0x94, 0x69, 0x67, 0x7A, 0xF4}};
constexpr GUID kFirewallRuleInterface = {0xAF230D27, 0xBABA, 0x4E42, {0xAC, 0xED, 0xF5, 0x24, 0xF2, 0x2C, 0xFC, 0xE2}};

constexpr wchar_t kVolatileKey[] = L"SYSTEM\\_Volatile";
constexpr wchar_t kIdentifierValue[] = L"_UniqueId";
constexpr REGSAM kAllAccess = 0xF003F;

// Zero means GDI+ is not running; shutdownGdiplus resets it, so a second shutdown, or one without
// a startup, calls nothing.
ULONG_PTR GdiplusToken = 0;

// The file name of ModulePath: what follows its last separator.
std::u16string executableName() {
  // For u"C:\app\tool.exe" the last separator is at 6 and the result is u"tool.exe"; a path with
  // no separator is returned whole.
  const size_t separator = ModulePath.find_last_of(u"\\/");
  return separator == std::u16string::npos ? ModulePath : ModulePath.substr(separator + 1);
}

template <typename Interface>
void release(Interface*& object) {
  // Null is allowed, and the pointer is cleared, so releasing twice does nothing the second time.
  if (object) object->Release();
  object = nullptr;
}

// Removes every rule of the name: Remove takes one of several rules that share a name. Stops when
// Remove fails, so that a collection which keeps finding a rule it cannot remove ends the loop.
void removeRules(INetFwRules* rules, BSTR name) {
  HRESULT removed = rules->Remove(name);
  INetFwRule* found = nullptr;
  while (SUCCEEDED(removed) && SUCCEEDED(rules->Item(name, &found))) {
    release(found);
    removed = rules->Remove(name);
  }
}

bool addRule(INetFwRules* rules, BSTR name, BSTR application) {
  INetFwRule* rule = nullptr;
  if (FAILED(CoCreateInstance(kFirewallRuleClass, nullptr, kAnyServer, kFirewallRuleInterface,
                              reinterpret_cast<void**>(&rule)))) {
    return false;
  }
  // The setters' results are not checked; only Add decides the result. The rule allows inbound
  // traffic to the application on every profile, with the name also used as its description.
  rule->put_Action(NET_FW_ACTION_ALLOW);
  rule->put_ApplicationName(application);
  rule->put_Description(name);
  rule->put_Direction(NET_FW_RULE_DIR_IN);
  rule->put_Enabled(VARIANT_TRUE);
  rule->put_Name(name);
  rule->put_Profiles(NET_FW_PROFILE2_ALL);
  const bool added = SUCCEEDED(rules->Add(rule));
  release(rule);
  return added;
}

bool replaceRule(const std::u16string& ruleName, const std::u16string& applicationPath) {
  INetFwPolicy2* policy = nullptr;
  if (FAILED(CoCreateInstance(kFirewallPolicyClass, nullptr, kAnyServer, kFirewallPolicyInterface,
                              reinterpret_cast<void**>(&policy)))) {
    return false;
  }
  INetFwRules* rules = nullptr;
  bool added = false;
  if (SUCCEEDED(policy->get_Rules(&rules))) {
    // Both strings are freed only after removeRules and addRule are done with them, and before the
    // collection is released.
    BSTR name = SysAllocString(wide(ruleName));
    BSTR application = SysAllocString(wide(applicationPath));
    // Removing first means repeated calls leave one rule of the name, pointing at the latest
    // application path.
    removeRules(rules, name);
    added = addRule(rules, name, application);
    SysFreeString(application);
    SysFreeString(name);
  }
  release(rules);
  release(policy);
  return added;
}

std::optional<std::u16string> readIdentifier(HKEY key) {
  DWORD size = 0;
  if (RegGetValueW(key, nullptr, kIdentifierValue, RRF_RT_REG_SZ, nullptr, nullptr, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  // size is in bytes and counts the terminating NUL: a stored "AB" reports 6 bytes, giving 3
  // units; once the trailing NULs are dropped the result is "AB".
  std::u16string identifier(size / sizeof(char16_t), u'\0');
  if (RegGetValueW(key, nullptr, kIdentifierValue, RRF_RT_REG_SZ, nullptr, identifier.data(), &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  identifier.resize(size / sizeof(char16_t));
  while (!identifier.empty() && identifier.back() == u'\0') identifier.pop_back();
  return identifier;
}

std::u16string createIdentifier(HKEY key) {
  UUID uuid{};
  // A failed UuidCreate returns an empty identifier and stores nothing, so the next call tries
  // again.
  if (UuidCreate(&uuid) != RPC_S_OK) return {};
  const std::u16string identifier = formatIdentifier(uuid.Data1, uuid.Data2, uuid.Data3, uuid.Data4);
  // The stored size includes the terminating NUL: a 3-unit identifier is written as 8 bytes.
  RegSetValueExW(key, kIdentifierValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(identifier.c_str()),
                 static_cast<DWORD>((identifier.size() + 1) * sizeof(char16_t)));
  return identifier;
}

}  // namespace

void setProcessLocale() { _wsetlocale(LC_ALL, L"ko-KR"); }

void setDpiAwareness() {
  HRESULT result = E_NOTIMPL;
  // Loaded at run time, so a system without shcore.dll or its export falls back to
  // SetProcessDPIAware; result starts as E_NOTIMPL to force that fallback.
  if (HMODULE shcore = LoadLibraryW(L"shcore.dll")) {
    if (FARPROC found = GetProcAddress(shcore, "SetProcessDpiAwareness")) {
      result = reinterpret_cast<SetProcessDpiAwarenessCall>(reinterpret_cast<void*>(found))(kPerMonitorDpiAware);
    }
    FreeLibrary(shcore);
  }
  // Access denied means awareness was set already (by the program's manifest).
  if (result != S_OK && result != kAccessDenied) SetProcessDPIAware();
}

void startGdiplus() {
  // No debug callback; neither the background thread nor external codecs are suppressed.
  Gdiplus::GdiplusStartupInput input(nullptr, FALSE, FALSE);
  Gdiplus::GdiplusStartup(&GdiplusToken, &input, nullptr);
}

void shutdownGdiplus() {
  if (GdiplusToken) Gdiplus::GdiplusShutdown(GdiplusToken);
  GdiplusToken = 0;
}

bool addFirewallRule(std::u16string_view ruleName, std::u16string_view applicationPath) {
  const std::u16string name(ruleName.empty() ? executableName() : std::u16string(ruleName));
  const std::u16string application(applicationPath.empty() ? ModulePath : std::u16string(applicationPath));
  // A thread whose apartment is already set in another mode gets kChangedMode; COM is still usable
  // then, so the rule is still replaced.
  const HRESULT initialised = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  if (FAILED(initialised) && initialised != kChangedMode) return false;
  const bool added = replaceRule(name, application);
  // Only a successful initialisation is balanced: the thread's other apartment is not ours to end.
  if (SUCCEEDED(initialised)) CoUninitialize();
  return added;
}

std::u16string machineIdentifier() {
  HKEY key = nullptr;
  // A volatile key is not kept across a restart of the system, so the identifier lasts until then;
  // a key that cannot be opened or created gives an empty string.
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kVolatileKey, 0, nullptr, REG_OPTION_VOLATILE, kAllAccess, nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
    return {};
  }
  const std::optional<std::u16string> stored = readIdentifier(key);
  std::u16string identifier = stored ? *stored : createIdentifier(key);
  RegCloseKey(key);
  return identifier;
}
