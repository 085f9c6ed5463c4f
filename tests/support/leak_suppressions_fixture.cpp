// Leaks of system libraries that the leak checker reports in every GTK program: fontconfig keeps
// its caches until a FcFini that GTK never calls. Linked into the integration test binary, where
// the leak checker finds this hook by name.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
