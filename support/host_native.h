#pragma once
// Steps of prepareProcess that each platform takes in its own way.

// Sets the C run-time locale: "ko-KR" on Windows, "ko_KR.UTF-8" on Linux when it is installed.
void setProcessLocale();
// Per-monitor DPI awareness (Windows only).
void setDpiAwareness();
// Starts GDI+ and keeps its token for shutdownGdiplus (Windows only).
void startGdiplus();
