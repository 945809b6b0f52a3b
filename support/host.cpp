/*
 * Runs the process's start-up steps in dependency order and formats GUID fields as text.
 */
#include "support/host.h"

#include "support/clock.h"
#include "support/completion_port.h"
#include "support/files.h"
#include "support/format.h"
#include "support/host_native.h"
#include "support/thread.h"

void prepareProcess() {
  ModulePath = executablePath();
  ModuleDirectory = absoluteParent(ModulePath);
  CounterFrequency = queryCounterFrequency();
  findThreadDescription();
  TempDirectory = systemTempDirectory();
  createDirectories(TempDirectory);
  createCompletionPort();
  setProcessLocale();
  setDpiAwareness();
  startGdiplus();
}

std::u16string formatIdentifier(uint32_t data1, uint16_t data2, uint16_t data3, const uint8_t (&data4)[8]) {
  // Example: data1 0x1A gives 0000001A as the first group; the fields fill 8-4-4-4-12 hex digits,
  // 36 characters with the hyphens.
  return formatText(u"{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", data1, data2, data3,
                    data4[0], data4[1], data4[2], data4[3], data4[4], data4[5], data4[6], data4[7]);
}
