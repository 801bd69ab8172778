#pragma once
// For test programs that start GTK and WebKit: include from exactly one source file of the
// program. GTK, GLib, fontconfig and WebKit keep process-wide allocations until exit by design.

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libglib-2.0\nleak:libgobject-2.0\nleak:libgio-2.0\nleak:libgtk-3\nleak:libgdk-3\n"
           "leak:libfontconfig\nleak:libwebkit2gtk-4.1\nleak:libjavascriptcoregtk-4.1\nleak:libpango\n"
           "leak:libcairo\nleak:libharfbuzz\nleak:libsoup-3.0\nleak:libatk\nleak:libX11\nleak:libepoxy\n"
           "leak:libgdk_pixbuf\nleak:libatk-bridge\nleak:libdbus\nleak:libEGL\nleak:libGL\n";
}
