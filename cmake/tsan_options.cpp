// tsan_options.cpp -- linked into every program of the ThreadSanitizer
// build: the first report ends the process with ThreadSanitizer's exit code
// (66), so that a race fails the test that met it even when the process
// would have ended by _exit, which skips the report at the end.
extern "C" const char *__tsan_default_options(void)
{
    return "halt_on_error=1:second_deadlock_stack=1";
}
