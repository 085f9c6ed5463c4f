// Leaks of system libraries that the leak checker reports in every GTK or WebKit program:
// fontconfig keeps its caches until a FcFini that GTK never calls, JavaScriptCore and WebKit
// keep their per-process caches and contexts until exit, and the accessibility bridge keeps its
// D-Bus connection. Linked into the integration test binary, where the leak checker finds this
// hook by name.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libwebkit2gtk-4.1.so\n"
         "leak:libdbus-1.so\n";
}
